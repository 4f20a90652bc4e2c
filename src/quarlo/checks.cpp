// The source-port and WebSocket checks, each over its own connection pinned to the address.
#include <build_settings.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/http.hpp"
#include "net/number.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

namespace {

asio::awaitable<Expected<std::int64_t>> askSourcePort(std::string ip, std::int64_t port, bool tls, Dialer dialer,
                                                      HandshakeShare* share) {
  net::HttpRequest request;
  request.url = std::string(tls ? "https://" : "http://") + std::string(settings::kPortcheckHost);
  request.headers.push_back({"User-Agent", "Mozilla/5.0"});
  auto connected = co_await dialer.connectUnbound(ip, port, kConnectLimit);
  if (!connected) co_return fail(connected.error().text);
  auto slot = co_await handshakeSlot(tls, share);
  net::ExchangeLimits limits;
  limits.timeout = kSourcePortLimit;
  limits.bodyCap = kSourcePortBodyCap;
  net::TlsSession* session = share != nullptr ? &share->portcheckSession : nullptr;
  // The exchange never follows a redirect: whatever the first reply says is the answer.
  const auto reply =
      co_await net::pinnedExchange(std::move(connected->socket), std::move(request), limits, session, std::move(slot));
  if (!reply) co_return fail(reply.error().text);
  co_return parseSourcePort(reply->body);
}

// The whole check, connect included, fits in one deadline.
asio::awaitable<bool> webSocketEcho(std::string ip, std::int64_t port, bool tls, net::Url url,
                                    Clock::time_point deadline, Dialer dialer, net::TlsSession session,
                                    net::HeldSlot slot) {
  auto connected = co_await dialer.connectUnbound(ip, port, kWebSocketLimit);
  if (!connected) co_return false;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return false;
  const auto echoed = co_await net::websocketRoundTrip(std::move(connected->socket), tls, url.host, url.target, "ping",
                                                       left, kWebSocketMessageCap, std::move(session), std::move(slot));
  co_return echoed&&* echoed == "ping";
}

}  // namespace

asio::awaitable<net::HeldSlot> handshakeSlot(bool tls, HandshakeShare* share) {
  if (!tls || share == nullptr || share->slots == nullptr) co_return net::HeldSlot{};
  co_await share->slots->take();
  co_return net::HeldSlot(*share->slots);
}

Expected<std::int64_t> parseSourcePort(std::string_view body) { return net::parseInt64(body, net::IntForm::Decimal); }

asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, Dialer dialer,
                                              HandshakeShare* share) {
  const auto answer = co_await askSourcePort(std::move(ip), port, tls, std::move(dialer), share);
  co_return answer.value_or(0);
}

asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer, HandshakeShare* share) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto url = net::parseUrl(std::string(tls ? "wss://" : "ws://") + target);
  if (!url) co_return false;
  // The check's time starts once its handshake may begin.
  auto slot = co_await handshakeSlot(tls, share);
  net::TlsSession session = share != nullptr ? share->portcheckSession : net::TlsSession{};
  const auto deadline = Clock::now() + kWebSocketLimit;
  net::Timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever ends first decides; the other is cancelled.
  auto echo = webSocketEcho(std::move(ip), port, tls, std::move(*url), deadline, std::move(dialer), std::move(session),
                            std::move(slot));
  auto expiry = timer.async_wait();
  const auto first = co_await (std::move(echo) || std::move(expiry));
  co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace quarlo::engine
