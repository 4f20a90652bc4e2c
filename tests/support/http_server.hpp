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
  std::string localAddress;                           // the address the client connected to
  std::string serverName;                             // SNI, empty for plain connections
  bool resumedTls = false;                            // the TLS handshake resumed an earlier session
  std::string header(const std::string& name) const;  // first value, case-insensitive, "" when absent
};

// How a WebSocket upgrade on "/ws"-like targets is answered: the handshake is accepted, one
// message is read and answered (by default with an echo of the same type), then the server
// waits for the client to go.
struct TestWebSocket {
  std::optional<std::string> reply;    // answer with this payload instead of the echo
  bool binary = false;                 // answer with a binary message
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::optional<std::string> raw;      // written byte for byte right after the handshake instead
};

struct TestReply {
  int status = 200;
  std::string body;
  std::vector<net::Header> headers;
  std::chrono::milliseconds delay{0};      // wait before answering
  bool stall = false;                      // never answer; hold the connection until the server stops
  bool closeWithoutReply = false;          // close right after reading the request
  std::optional<std::string> raw;          // written byte for byte instead of a formed reply
  std::uint64_t streamBytes = 0;           // generated body of this many bytes (with Content-Length)
  bool endless = false;                    // a body without length that never ends; with `raw`, after it
  char filler = 'x';                       // what a generated body is made of
  std::uint64_t bytesPerSecond = 0;        // paces a generated body (streamBytes, endless) at this rate
  std::optional<TestWebSocket> websocket;  // accept the request as a WebSocket upgrade
};

// A plain reply with this status and body.
inline TestReply replyWith(int status, std::string body) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using Handler = std::function<TestReply(const TestRequest&)>;

class TestHttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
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
  // Listens on one more address (port 0: any free one) with the same handler and TLS set-up;
  // gives the port. Requests tell by localAddress where they arrived.
  std::uint16_t listen(const std::string& address, std::uint16_t port = 0);
  // The most requests for `target` that were being answered at the same moment.
  std::size_t peakConcurrent(const std::string& target) const;
  // scheme://host:port with the given host name (default: the listening address).
  std::string base(const std::string& host = "") const;
  std::vector<TestRequest> requests() const;
  std::size_t connections() const;  // accepted so far

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarlo::test
