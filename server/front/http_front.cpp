#include "server/front/http_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <list>

#include "net/asio.hpp"
#include "net/duration.hpp"
#include "net/hostport.hpp"
#include "server/endpoints/records.hpp"
#include "server/front/access_log.hpp"
#include "server/front/metrics_reply.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using net::Clock;
using net::kTuple;

Expected<ListenPoint> parseListenUrl(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Expected<ListenPoint>(fail("listener \"" + std::string(text) + "\": " + why));
  };
  ListenPoint point;
  std::string_view rest;
  if (text.substr(0, 7) == "http://") rest = text.substr(7);
  else if (text.substr(0, 8) == "https://") point.tls = true, rest = text.substr(8);
  else return bad("give http://ADDR:PORT or https://ADDR:PORT");
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host, port;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return bad("an IPv6 address is written [ADDR]:PORT");
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("the port is missing");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("an IPv6 address is written [ADDR]:PORT");
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("\"" + std::string(host) + "\" is not an IP address");
  point.address = address.to_string();
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return bad("the port must be a number from 0 to 65535");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("the port must be a number from 0 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return bad("the port must be a number from 0 to 65535");
  point.port = static_cast<std::uint16_t>(value);
  return point;
}

namespace {

// One open connection as shutdown sees it.
struct SessionEntry {
  bool idle = false;             // waiting for the first byte of a request (or a TLS handshake)
  std::function<void()> cancel;  // ends whatever the connection is waiting for
};

std::string wallClock() { return net::formatRfc3339(timeFromNanos(nowNanos())); }

// Every X-Forwarded-For line, in arrival order, as one comma-separated list.
template <class Fields>
std::string forwardedFor(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!beast::iequals(f.name_string(), "X-Forwarded-For")) continue;
    if (!out.empty()) out += ',';
    out += std::string(f.value());
  }
  return out;
}

}  // namespace

struct HttpFront::Impl {
  Impl(const Router& r, FrontLimits l, LogSink s)
      : router(r), limits(l), log(std::move(s)), workers(l.workers < 1 ? 1 : l.workers) {}

  ~Impl() {
    // Coroutine frames still suspended (after a forced stop) are destroyed with the io_context
    // below; their guards must not touch the timer and listeners destroyed before it.
    destroying = true;
    workers.join();
  }

  // ---- members; the order matters for destruction: everything a suspended coroutine frame
  // refers to is declared before `io`, and everything built on `io` after it.
  const Router& router;
  FrontLimits limits;
  LogSink log;
  asio::thread_pool workers;
  std::optional<ssl::context> tls;
  std::list<SessionEntry> sessions;
  std::vector<std::string> bound;
  std::string metricsBound;
  bool stopping = false;
  bool destroying = false;
  bool forced = false;           // a second signal ended the shutdown
  std::size_t sendingBytes = 0;  // replies being written, all connections (event loop only)
  std::atomic<std::size_t> busyWorkers{0};
  Clock::time_point lastRefusalLog{};
  asio::io_context io{1};
  struct Listener {
    tcp::acceptor acceptor;
    bool tls;
    bool metrics = false;  // answers /metrics only
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::optional<asio::signal_set> signals;
  asio::steady_timer grace{io};

  // Registers a connection for shutdown while it lives; API connections are also counted open.
  class SessionGuard {
   public:
    SessionGuard(Impl& impl, std::function<void()> cancel, bool counted) : impl_(impl), counted_(counted) {
      it_ = impl.sessions.insert(impl.sessions.end(), SessionEntry{false, std::move(cancel)});
      if (counted_) metrics().connectionOpened();
    }
    ~SessionGuard() {
      if (counted_) metrics().connectionClosed();
      impl_.sessions.erase(it_);
      if (!impl_.destroying && impl_.stopping && impl_.sessions.empty()) impl_.finishShutdown();
    }
    SessionEntry& entry() { return *it_; }

   private:
    Impl& impl_;
    bool counted_;
    std::list<SessionEntry>::iterator it_;
  };

  void beginShutdown() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ec;
    for (auto& l : listeners) l->acceptor.close(ec);
    for (auto& s : sessions)
      if (s.idle && s.cancel) s.cancel();
    if (sessions.empty()) {
      finishShutdown();
      return;
    }
    grace.expires_after(limits.shutdownGrace);
    grace.async_wait([this](boost::system::error_code e) {
      if (e) return;
      log(wallClock() + " shutdown: " + std::to_string(sessions.size()) +
          " connection(s) still busy after the grace time; closing them");
      io.stop();
    });
  }

  // Nothing is left to wait for: let run() return.
  void finishShutdown() {
    boost::system::error_code ec;
    if (signals) signals->cancel(ec);
    grace.cancel();
  }

  // SIGTERM/SIGINT begins the shutdown; another one while it waits ends it at once, for an
  // operator who will not wait for a database that stopped answering.
  void awaitSignal() {
    signals->async_wait([this](boost::system::error_code ec, int signal) {
      if (ec) return;
      if (stopping) {
        log(wallClock() + " signal " + std::to_string(signal) + " again: stopping at once");
        forced = true;
        io.stop();
        return;
      }
      log(wallClock() + " signal " + std::to_string(signal) + ": shutting down");
      awaitSignal();
      beginShutdown();  // cancels that wait when nothing is in progress
    });
  }

  Reply answer(const Endpoint& endpoint, const Request& request) {
    try {
      return router.answer(endpoint, request);
    } catch (const std::exception& e) {
      return errorReply(endpoint, 500, "internal server failure", e.what());
    }
  }

  // A request on its way to a worker and its reply on the way back through the event loop.
  struct Handoff {
    std::optional<Reply> reply;
    bool started = false;                // a worker took it up (event loop only)
    std::atomic<bool> abandoned{false};  // answered 503 already: a worker that gets to it skips it
    asio::steady_timer* wake = nullptr;  // the waiting connection's timer; event loop only
  };

  // Runs the router on the worker pool. A request waits at most `queueWait` for a worker to take
  // it up, then it is answered 503; once taken up, its wait is bounded by the database's own
  // limits. A worker cannot be interrupted inside a database call, but no connection waits for
  // one that is stuck in the queue behind it.
  asio::awaitable<Reply> dispatch(const Endpoint& endpoint, Request request) {
    auto handoff = std::make_shared<Handoff>();
    asio::steady_timer wait(io, limits.queueWait);
    handoff->wake = &wait;
    auto wakeWith = [this, handoff](auto&& change) {
      asio::post(io, [handoff, change = std::move(change)]() mutable {
        change(*handoff);
        if (handoff->wake != nullptr) handoff->wake->cancel();
      });
    };
    ++busyWorkers;
    asio::post(workers, [this, &endpoint, handoff, wakeWith, request = std::move(request)] {
      if (!handoff->abandoned) {
        wakeWith([](Handoff& h) { h.started = true; });
        wakeWith([reply = answer(endpoint, request)](Handoff& h) mutable { h.reply = std::move(reply); });
      }
      --busyWorkers;
    });
    for (;;) {
      co_await wait.async_wait(kTuple);
      if (handoff->reply || !handoff->started) break;
      wait.expires_at(Clock::time_point::max());
    }
    handoff->wake = nullptr;
    if (handoff->reply) co_return std::move(*handoff->reply);
    handoff->abandoned = true;
    metrics().poolTimeout();
    co_return errorReply(endpoint, 503, "the server is too busy to answer now; try again");
  }

  void logRequest(const std::string& remote, std::string_view method, std::string_view target, std::string status,
                  std::size_t bytes, Clock::time_point started, std::string_view note) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    std::string line = wallClock() + " " + remote + " \"" + std::string(method) + " " + loggableTarget(target) + "\" " +
                       status + " " + std::to_string(bytes) + " " + net::formatDuration(ns);
    if (!note.empty()) line += " (" + std::string(note) + ")";
    log(line);
  }

  // `body` must stay alive until this returns; it is written as it is, not copied.
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, int status, unsigned version, std::string_view contentType,
                             std::string_view body, bool keepAlive) {
    http::response<http::span_body<const char>> res{static_cast<http::status>(status), version};
    res.set(http::field::content_type, contentType);
    res.body() = boost::span<const char>(body.data(), body.size());
    res.keep_alive(keepAlive);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(limits.writeTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec;
  }

  // Answers a request that could not be read, when there is anything useful to say.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, boost::system::error_code ec, const std::string& remote,
                               Clock::time_point started) {
    int status = 400;
    std::string why = "malformed HTTP request";
    if (ec == http::error::header_limit) {
      status = 431;
      why = "request header larger than " + std::to_string(limits.headerLimit) + " bytes";
    } else if (ec == http::error::body_limit) {
      status = 413;
      why = "request body larger than " + std::to_string(limits.bodyLimit) + " bytes";
    } else if (ec == http::error::buffer_overflow) {
      status = 413;
      why = "chunk framing (a chunk-size line, extension or trailer) larger than " +
            std::to_string(limits.headerLimit) + " bytes";
    } else if (ec == beast::error::timeout) {
      logRequest(remote, "-", "-", "-", 0, started,
                 "closed: no complete request within " + std::to_string(limits.readTimeout.count()) + "ms");
      co_return;
    } else if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
               ec == ssl::error::stream_truncated) {
      co_return;  // the peer went away, or shutdown cancelled the read
    }
    const std::string body = model::encodeError(model::kErrorMember, why);
    const bool sent = co_await send(stream, status, 11, kJson, body, false);
    logRequest(remote, "-", "-", std::to_string(status), 0, started, why + " (" + ec.message() + ")");
    metrics().observeRequest(kInvalidRequest, status, sent ? body.size() : 0, secondsSince(started));
  }

  static double secondsSince(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  // `metricsOnly`: a connection of the metrics listener.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, SessionEntry& entry, const std::string& remote,
                              const std::string& peerAddress, bool metricsOnly) {
    auto& lowest = beast::get_lowest_layer(stream);
    // The parser bounds the header and the body, but nothing of its own bounds a chunk-size line,
    // a chunk extension or a trailer: the read buffer does, so none of them can outgrow the
    // header limit (and every chunk carries body bytes, which the body limit counts).
    beast::flat_buffer buffer(limits.headerLimit);
    for (;;) {
      if (stopping) co_return;
      if (buffer.size() == 0) {
        // Only a connection with nothing of a request read yet counts as idle: shutdown may close
        // it without losing anything.
        entry.idle = true;
        lowest.expires_after(limits.readTimeout);
        auto [ec, n] =
            co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(4096, limits.headerLimit)), kTuple);
        entry.idle = false;
        if (ec) co_return;  // closed by the peer, idle too long, or shut down
        buffer.commit(n);
      }
      const auto started = Clock::now();
      // One deadline for the whole request: a client that trickles bytes cannot hold the
      // connection longer than this.
      lowest.expires_after(limits.readTimeout);
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
      parser.body_limit(limits.bodyLimit);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
        co_await refuse(stream, ec, remote, started);
        co_return;
      }
      if (auto declared = parser.content_length(); declared && *declared > limits.bodyLimit) {
        co_await refuse(stream, http::error::body_limit, remote, started);
        co_return;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        if (auto [ec, n] = co_await http::async_write(stream, cont, kTuple); ec) co_return;
      }
      if (!parser.is_done()) {
        if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
          co_await refuse(stream, ec, remote, started);
          co_return;
        }
      }
      auto& req = parser.get();
      Request request{std::string(req.method_string()),
                      std::string(req.target()),
                      std::move(req.body()),
                      std::string(req[http::field::user_agent]),
                      peerAddress,
                      forwardedFor(req)};
      const std::string method = request.method, target = request.target;
      const Endpoint& endpoint = endpointFor(target);
      // Rendering the figures touches no database: no need to leave the event loop for it. (Not a
      // conditional expression: g++ 12 mishandles a co_await inside one.)
      Reply reply;
      if (metricsOnly) reply = metricsReply(request);
      else if (!endpoint.usesStore) reply = answer(endpoint, request);
      else reply = co_await dispatch(endpoint, std::move(request));
      const bool keepAlive = req.keep_alive() && !stopping;
      std::size_t bytes = reply.bytes().size();
      if (bytes >= limits.largeReply && sendingBytes + bytes > limits.sendQueueLimit) {
        reply = errorReply(endpoint, 503, "too many replies are waiting for slow clients; try again");
        bytes = reply.bytes().size();
      }
      sendingBytes += bytes;
      const bool sent = co_await send(stream, reply.status, req.version(), reply.contentType, reply.bytes(), keepAlive);
      sendingBytes -= bytes;
      if (!metricsOnly) {
        logRequest(remote, method, target, std::to_string(reply.status), bytes, started,
                   sent ? reply.note : (reply.note.empty() ? "" : reply.note + "; ") + "reply not delivered");
        metrics().observeRequest(endpoint.label, reply.status, sent ? bytes : 0, secondsSince(started));
      }
      if (!sent || !keepAlive) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, bool useTls, bool metricsOnly) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string peerAddress = ec ? "" : peer.address().to_string();
    const std::string remote = ec ? "-" : net::joinHostPort(peerAddress, peer.port());
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream plain(std::move(socket));
    if (!useTls) {
      SessionGuard guard(
          *this, [&plain] { plain.cancel(); }, !metricsOnly);
      co_await serve(plain, guard.entry(), remote, peerAddress, metricsOnly);
      plain.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *tls);
    SessionGuard guard(
        *this, [&stream] { beast::get_lowest_layer(stream).cancel(); }, !metricsOnly);
    beast::get_lowest_layer(stream).expires_after(limits.readTimeout);
    guard.entry().idle = true;  // no request has started yet
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    guard.entry().idle = false;
    if (hec) co_return;
    co_await serve(stream, guard.entry(), remote, peerAddress, metricsOnly);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(kTuple);
  }

  asio::awaitable<void> acceptLoop(Listener& l) {
    for (;;) {
      auto [ec, socket] = co_await l.acceptor.async_accept(kTuple);
      if (stopping) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning on the error.
        log(wallClock() + " accept failed: " + ec.message());
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (sessions.size() >= limits.maxConnections) {
        socket.close(ec);
        metrics().connectionRefused();
        if (Clock::now() - lastRefusalLog > std::chrono::seconds(1)) {
          lastRefusalLog = Clock::now();
          log(wallClock() + " refusing connections: " + std::to_string(sessions.size()) + " already open");
        }
        continue;
      }
      asio::co_spawn(io, session(std::move(socket), l.tls, l.metrics), [this](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log(wallClock() + " connection failed: " + x.what());
        }
      });
    }
  }
};

namespace {

// A bound, listening acceptor for `point`.
Expected<std::unique_ptr<HttpFront::Impl::Listener>> openListener(asio::io_context& io, const ListenPoint& point,
                                                                  bool metricsOnly) {
  using Listener = HttpFront::Impl::Listener;
  auto l = std::make_unique<Listener>(Listener{tcp::acceptor(io), point.tls, metricsOnly});
  const tcp::endpoint ep(asio::ip::make_address(point.address), point.port);
  boost::system::error_code ec;
  l->acceptor.open(ep.protocol(), ec);
  if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(1024, ec);
  const std::string scheme = point.tls ? "https://" : "http://";
  if (ec) return fail("listen on " + scheme + net::joinHostPort(point.address, point.port) + ": " + ec.message());
  return l;
}

// The listener's URL with the port it actually got.
std::string boundUrl(const HttpFront::Impl::Listener& l) {
  return (l.tls ? "https://" : "http://") +
         net::joinHostPort(l.acceptor.local_endpoint().address().to_string(), l.acceptor.local_endpoint().port());
}

}  // namespace

HttpFront::HttpFront(const Router& router, FrontLimits limits, LogSink log)
    : impl_(std::make_shared<Impl>(router, limits, std::move(log))) {}

HttpFront::~HttpFront() = default;

Status HttpFront::listen(const std::vector<ListenPoint>& points, const std::optional<TlsFiles>& tlsFiles) {
  Impl& m = *impl_;
  bool anyTls = false;
  for (const auto& s : points) anyTls = anyTls || s.tls;
  if (anyTls) {
    if (!tlsFiles) return fail("https listeners need a certificate and a key (--cert, --key)");
    m.tls.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(m.tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    m.tls->use_certificate_chain_file(tlsFiles->certFile, ec);
    if (ec) return fail("certificate " + tlsFiles->certFile + ": " + ec.message());
    m.tls->use_private_key_file(tlsFiles->keyFile, ssl::context::pem, ec);
    if (ec) return fail("key " + tlsFiles->keyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(m.tls->native_handle()) != 1)
      return fail("key " + tlsFiles->keyFile + " does not match certificate " + tlsFiles->certFile);
  }
  std::vector<std::unique_ptr<Impl::Listener>> opened;
  std::vector<std::string> urls;
  for (const auto& s : points) {
    auto l = openListener(m.io, s, false);
    if (!l) return l.failure();
    urls.push_back(boundUrl(*l.value()));
    opened.push_back(std::move(l.value()));
  }
  for (auto& l : opened) m.listeners.push_back(std::move(l));
  for (auto& u : urls) m.bound.push_back(std::move(u));
  return {};
}

Status HttpFront::listenMetrics(const ListenPoint& point) {
  Impl& m = *impl_;
  if (point.tls) return fail("the metrics listener serves plain http:// only");
  auto l = openListener(m.io, point, true);
  if (!l) return l.failure();
  m.metricsBound = boundUrl(*l.value());
  m.listeners.push_back(std::move(l.value()));
  return {};
}

std::string HttpFront::metricsEndpoint() const { return impl_->metricsBound; }

std::vector<std::string> HttpFront::endpoints() const { return impl_->bound; }

bool HttpFront::run(bool handleSignals) {
  Impl& m = *impl_;
  if (handleSignals) {
    m.signals.emplace(m.io, SIGINT, SIGTERM);
    m.awaitSignal();
  }
  for (auto& l : m.listeners) asio::co_spawn(m.io, m.acceptLoop(*l), [](std::exception_ptr) {});
  m.io.run();
  return !m.forced && m.sessions.empty() && m.busyWorkers == 0;
}

void HttpFront::stop() {
  // A raw pointer: a handler that never runs must not keep the server state alive.
  asio::post(impl_->io, [impl = impl_.get()] { impl->beginShutdown(); });
}

}  // namespace quarlo::server
