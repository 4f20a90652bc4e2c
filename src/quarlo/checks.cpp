// The source-port and WebSocket checks, each over its own connection pinned to the address.
#include <quarlo/settings.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <memory>

#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

std::optional<std::int64_t> parseSourcePort(std::string_view body) {
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Accumulated towards the negative side, whose range is one larger, so that the most
  // negative value parses and every overflow is caught before it happens.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls) {
  net::HttpRequest request;
  request.url = std::string(tls ? "https://" : "http://") + std::string(settings::kPortcheckHost);
  request.headers.push_back({"User-Agent", "Mozilla/5.0"});
  auto connected = co_await net::connectTcp(ip, port, kConnectLimit);
  if (!connected.socket) co_return 0;
  net::ExchangeLimits limits;
  limits.timeout = kSourcePortLimit;
  limits.bodyCap = kSourcePortBodyCap;
  // The exchange never follows a redirect: whatever the first reply says is the answer.
  const auto reply = co_await net::pinnedExchange(std::move(*connected.socket), std::move(request), limits);
  if (!reply.ok()) co_return 0;
  co_return parseSourcePort(reply.body).value_or(0);
}

namespace {

// The check task. Its whole life, connect included, fits in one deadline, so that a task the
// caller stopped waiting for still ends, with its connection, at about the same moment.
asio::awaitable<bool> webSocketEcho(std::string ip, std::int64_t port, bool tls, net::Url url,
                                    Clock::time_point deadline) {
  auto connected = co_await net::connectTcp(ip, port, kWebSocketLimit);
  if (!connected.socket) co_return false;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return false;
  const auto exchange = co_await net::websocketRoundTrip(std::move(*connected.socket), tls, url.host, url.target, "ping",
                                                         left, kWebSocketMessageCap);
  co_return exchange.ok && exchange.reply == "ping";
}

// The one-slot meeting point of the caller and the check task; whoever is late finds the
// other gone, and the task's verdict is then simply dropped.
struct Verdict {
  explicit Verdict(asio::any_io_executor executor) : wake(std::move(executor)) {}
  std::optional<bool> value;
  asio::steady_timer wake;
};

}  // namespace

asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target) {
  net::Url url;
  if (net::parseUrl(std::string(tls ? "wss://" : "ws://") + target, url)) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto verdict = std::make_shared<Verdict>(executor);
  const auto deadline = Clock::now() + kWebSocketLimit;
  verdict->wake.expires_at(deadline);
  asio::co_spawn(executor, webSocketEcho(std::move(ip), port, tls, std::move(url), deadline),
                 [verdict](std::exception_ptr failure, bool echoed) {
                   verdict->value = !failure && echoed;
                   verdict->wake.cancel();
                 });
  co_await verdict->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return verdict->value.value_or(false);
}

}  // namespace quarlo::engine
