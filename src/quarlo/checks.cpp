// The source-port and WebSocket checks, each over its own connection pinned to the address.
#include "quarlo/checks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/number.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

namespace quarlo::engine {

namespace {

asio::awaitable<Expected<std::int64_t>> askSourcePort(std::string ip, std::int64_t port, bool tls,
                                                      std::string portcheckHost, Dialer dialer, HandshakeShare& share) {
  auto connected = co_await dialer.connect(Link::SourcePortCheck, ip, port, kConnectLimit);
  if (!connected) co_return fail(connected.error().text);
  EdgeRequest request{tls, std::move(portcheckHost), {}, true};
  request.limits.timeout = kSourcePortLimit;
  request.limits.bodyCap = kSourcePortBodyCap;
  // Whatever the first reply says is the answer, whatever its status.
  const auto reply = co_await edgeExchange(std::move(connected->socket), std::move(request), share);
  if (!reply.result) co_return fail(reply.result.error().text);
  co_return parseSourcePort(reply.result->body);
}

// The whole check, connect included, fits in one deadline.
asio::awaitable<bool> webSocketEcho(std::string ip, std::int64_t port, bool tls, net::Url url,
                                    Clock::time_point deadline, Dialer dialer, net::TlsSession session,
                                    net::HeldSlot slot) {
  auto connected = co_await dialer.connect(Link::WebSocketCheck, ip, port, kWebSocketLimit);
  if (!connected) co_return false;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return false;
  const auto echoed = co_await net::websocketRoundTrip(std::move(connected->socket), tls, url.host, url.target, "ping",
                                                       left, kWebSocketMessageCap, std::move(session), std::move(slot));
  co_return echoed&&* echoed == "ping";
}

}  // namespace

Expected<std::int64_t> parseSourcePort(std::string_view body) { return net::parseInt64(body, net::IntForm::Decimal); }

asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, std::string portcheckHost,
                                              Dialer dialer, HandshakeShare& share) {
  const auto answer =
      co_await askSourcePort(std::move(ip), port, tls, std::move(portcheckHost), std::move(dialer), share);
  co_return answer.value_or(0);
}

asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer, HandshakeShare& share) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto url = net::parseUrl(std::string(tls ? "wss://" : "ws://") + target);
  if (!url) co_return false;
  // The check's time starts once its handshake may begin.
  auto slot = co_await handshakeSlot(tls, share);
  net::TlsSession session = share.portcheckSession;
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
