#pragma once
// The HTTP/1.1 front of the server: plain and TLS listeners on one event loop, the request
// limits and time limits, graceful shutdown and the access log. Requests are answered by the
// Router on a small worker pool, so a slow database query never stalls the event loop.
// Beast stays inside the front's .cpp files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"
#include "server/endpoints/client_address.hpp"
#include "server/endpoints/router.hpp"

namespace quarlo::server {

// The metrics label of requests that could not be read (malformed, too large).
inline constexpr std::string_view kInvalidRequest = "invalid";

// The wall-clock time at the start of a log line.
std::string wallClock();

struct ListenPoint {
  bool tls = false;
  std::string address;     // an IP address literal
  std::uint16_t port = 0;  // 0: any free port
};

// "http://ADDR:PORT" or "https://ADDR:PORT" (IPv6 in brackets).
Expected<ListenPoint> parseListenUrl(std::string_view text);

struct FrontLimits {
  std::size_t headerLimit = 8 * 1024;
  std::size_t bodyLimit = 1024 * 1024;
  // From the first byte of a request to its last, and the longest a connection may sit idle.
  std::chrono::milliseconds readTimeout{10'000};
  // Sending one reply; a large candidate list to a slow reader takes a while.
  std::chrono::milliseconds writeTimeout{60'000};
  // How long requests in progress may take to finish once shutdown has begun.
  std::chrono::milliseconds shutdownGrace{10'000};
  std::size_t maxConnections = 10'000;
  // Connections open at once per client and per network around it, so that neither one host nor
  // one customer's block can hold every slot: an IPv4 address and its /24; an IPv6 /64 (a
  // household's privacy addresses), the /56 and the /48 a customer is often given. A /24 or a
  // /48 gets four times what one client does, room for a small office's NAT or a few neighbours
  // at once, and filling the server takes some forty networks. The trusted proxies are not
  // counted.
  std::size_t maxConnectionsPerClient = 64;
  std::size_t maxConnectionsPer24 = 256;
  std::size_t maxConnectionsPer56 = 128;
  std::size_t maxConnectionsPer48 = 256;
  std::vector<AddressRange> trustedProxies;
  // Connections of the metrics listener, counted apart from the API's: a client holding every
  // API connection does not lock monitoring out, and scrapes take no API connection. One client
  // (an IPv4 address, an IPv6 /64) may hold only a few of them, so idle connections of one
  // cannot keep the scraper out.
  std::size_t metricsConnections = 16;
  std::size_t metricsConnectionsPerClient = 4;
  std::size_t workers = 4;
  // The longest a request waits for a worker (and with it a database connection); past it the
  // request is answered 503, so a stuck database costs clients seconds, not their connection.
  std::chrono::milliseconds queueWait{10'000};
  // Bytes of replies being sent on all connections together. Beyond it a request whose reply is
  // at least `largeReply` bytes is answered 503: clients that never read cannot pin memory
  // without bound.
  std::size_t sendQueueLimit = 256u << 20;
  std::size_t largeReply = 64u << 10;
  // Bytes of request bodies received and held, all connections together, and of one client (an
  // IPv4 address, an IPv6 /64) within that; each never less than one body of `bodyLimit`. Bytes
  // are charged as they arrive, so a length declared and never sent holds nothing. A body that
  // would pass either is answered 503, as is one longer than its endpoint takes (413); the
  // client token is checked before a byte of any body is read.
  std::size_t bodyBudget = 64u << 20;
  std::size_t clientBodyBudget = 4u << 20;
  // After a refusal, what of the body still arriving is read and thrown away before the
  // connection closes, so the client reads the answer instead of a reset. Charged to no budget.
  std::size_t drainBytes = 64u << 10;
  std::chrono::milliseconds drainTime{1'000};
};

struct TlsFiles {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
};

class HttpFront {
 public:
  using LogSink = std::function<void(std::string_view line)>;

  HttpFront(const Router& router, FrontLimits limits, LogSink log);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Opens every listener; on any failure none is kept.
  Status listen(const std::vector<ListenPoint>& points, const std::optional<TlsFiles>& tls);
  // Opens the metrics listener (plain HTTP): it answers only GET /metrics, and the API listeners
  // never do. Its requests are neither logged nor counted.
  Status listenMetrics(const ListenPoint& point);
  // The bound API listeners as URLs, with the actual ports.
  std::vector<std::string> endpoints() const;
  // The bound metrics listener as a URL; empty when there is none.
  std::string metricsEndpoint() const;
  // Serves until stop() (or SIGTERM/SIGINT when `handleSignals`), then shuts down gracefully:
  // no new connections, idle ones closed, requests in progress finished within the grace time;
  // a second signal ends the wait at once. False when something was left unfinished (the grace
  // time ran out, a second signal came, or a worker is still inside a database call): the
  // caller should then end the process rather than wait for it.
  bool run(bool handleSignals);
  // Thread-safe; may be called before run() or after it has returned.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarlo::server
