#pragma once
// An HTTP/1.1 server on a loopback address, running on its own thread, for component tests.
// Each connection serves one request and is closed (plain or TLS with a test-CA certificate).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace quarlo::test {

struct TestRequest {
  std::string method;
  std::string target;
  std::vector<net::Header> headers;  // in the order received
  std::string body;
  std::string localAddress;  // the address the client connected to
  std::string serverName;    // SNI, empty for plain connections
  std::string header(const std::string& name) const;  // first value, case-insensitive, "" when absent
};

struct TestReply {
  int status = 200;
  std::string body;
  std::vector<net::Header> headers;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stall = false;                  // never answer; hold the connection until the server stops
  bool closeWithoutReply = false;      // close right after reading the request
  std::optional<std::string> raw;      // written byte for byte instead of a formed reply
  std::uint64_t streamBytes = 0;       // generated body of this many bytes (with Content-Length)
  bool endless = false;                // a body without length that never ends
};

using Handler = std::function<TestReply(const TestRequest&)>;

class TestHttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;                // 0: any free port
    bool tls = false;
    std::vector<std::string> certNames{"localhost"};  // SAN of the server certificate
    bool silent = false;  // accept connections and never read or write (a stalled TLS handshake)
  };
  TestHttpServer(Options options, Handler handler);
  explicit TestHttpServer(Handler handler) : TestHttpServer(Options{}, std::move(handler)) {}
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  const std::string& address() const;
  // scheme://host:port with the given host name (default: the listening address).
  std::string base(const std::string& host = "") const;
  std::vector<TestRequest> requests() const;
  std::size_t connections() const;  // accepted so far

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarlo::test
