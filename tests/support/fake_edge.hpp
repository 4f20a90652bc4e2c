#pragma once
// Stand-ins for CDN edges on loopback addresses, all served by one TestHttpServer thread.
// Every address answers like a working edge: the trace (echoing the User-Agent it received
// in its "uag=" line), the port-check host's root, the WebSocket echo on "/ws" and downloads
// of "...?bytes=N". Each kind of answer can be replaced per address.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.hpp"

namespace quarlo::test {

using Answer = std::function<TestReply(const TestRequest&)>;

struct FakeEdge {
  std::string colo = "HKG";  // the data-centre code the trace names
  Answer trace;              // unset: traceReply(request, colo)
  Answer portCheck;          // unset: the body "40000"
  Answer webSocket;          // unset: an echo
  Answer download;           // unset: the number of bytes the query's "bytes=" asks for
};

// The trace body an edge sends: "uag=" carries `agent`, "colo=" carries `colo`.
std::string traceBody(const std::string& agent, const std::string& colo);
// The ordinary trace reply to `request`, echoing its User-Agent.
TestReply traceReply(const TestRequest& request, const std::string& colo);

class FakeEdges {
 public:
  struct Options {
    bool tls = false;
    // Names the edges' certificate is good for; by default the build's speed-test and
    // port-check hosts, which are also the engine's default trace and check hosts.
    std::vector<std::string> certNames;
    // The host whose "/" the edges answer as port checks; by default the build's.
    std::string portcheckHost;
  };
  explicit FakeEdges(Options options);
  FakeEdges() : FakeEdges(Options{}) {}

  // Starts answering on `address` (port 0: any free one) and gives the port.
  std::uint16_t add(const std::string& address, FakeEdge edge = {}, std::uint16_t port = 0);

  TestHttpServer& server() { return *server_; }
  std::vector<TestRequest> requests() const { return server_ ? server_->requests() : std::vector<TestRequest>{}; }

 private:
  TestReply answer(const TestRequest& request);
  Options options_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const FakeEdge>> edges_;  // by address as the server reports it
  std::unique_ptr<TestHttpServer> server_;
};

// The host part of a request's Host header.
std::string requestHost(const TestRequest& request);

}  // namespace quarlo::test
