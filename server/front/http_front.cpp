#include "server/front/http_front.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "net/hostport.hpp"
#include "net/time.hpp"
#include "server/front/front_impl.hpp"

namespace quarlo::server {

namespace asio = boost::asio;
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
  if (ec) return bad(std::string("\"").append(host) + "\" is not an IP address");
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

std::string wallClock() { return net::formatRfc3339(timeFromNanos(nowNanos())); }

asio::awaitable<void> HttpFront::Impl::acceptLoop(Listener& l) {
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
    auto admission = admit(l, socket);
    if (!admission) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(io, session(std::move(socket), l.tls, l.metrics, std::move(*admission)),
                   [this](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       log(wallClock() + " connection failed: " + x.what());
                     }
                   });
  }
}

std::optional<HttpFront::Impl::Admission> HttpFront::Impl::admit(const Listener& l, const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string address = ec ? std::string() : peer.address().to_string();
  if (l.metrics) {
    if (metricsOpen >= limits.metricsConnections) {
      refused(Refusal::MetricsListener, " to the metrics listener: " + std::to_string(metricsOpen) + " already open");
      return std::nullopt;
    }
    auto share = metricsClients.share(address);
    if (!share.add(1)) {
      refused(Refusal::MetricsListener, " to the metrics listener from " + share.fullBlock() + ": " +
                                            std::to_string(share.fullHolds()) + " already open");
      return std::nullopt;
    }
    return Admission(metricsOpen, std::move(share));
  }
  if (apiOpen >= limits.maxConnections) {
    refused(Refusal::MaxConnections, ": " + std::to_string(apiOpen) + " already open");
    return std::nullopt;
  }
  auto share = clients.share(address);
  if (!share.add(1)) {
    refused(Refusal::PerClient,
            " from " + share.fullBlock() + ": " + std::to_string(share.fullHolds()) + " already open");
    return std::nullopt;
  }
  return Admission(apiOpen, std::move(share));
}

void HttpFront::Impl::refused(Refusal why, const std::string& what) {
  metrics().connectionRefused(why);
  auto& last = lastRefusalLog[static_cast<std::size_t>(why)];
  if (Clock::now() - last < std::chrono::seconds(1)) return;
  last = Clock::now();
  log(wallClock() + " refusing connections" + what);
}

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
