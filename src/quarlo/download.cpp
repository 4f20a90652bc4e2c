// The download speed measurement through one address.
#include "net/http.hpp"
#include "net/url.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

namespace {

asio::awaitable<Expected<double>> measureDownload(std::string ip, std::int64_t port, bool tls, std::string target,
                                                  Dialer dialer) {
  net::HttpRequest request;
  request.url = std::string(tls ? "https://" : "http://") + target;
  request.headers.push_back({"User-Agent", "Mozilla/5.0"});
  // A target that cannot form a URL is known before any connection is opened.
  if (auto url = net::parseUrl(request.url); !url) co_return url.failure();
  auto connected = co_await dialer.connect(std::move(ip), port, kConnectLimit);
  if (!connected) co_return fail(connected.error().text);

  // The clock starts after the connect: TLS, the request and the wait for the headers count.
  const auto start = Clock::now();
  net::ExchangeLimits limits;
  limits.timeout = kDownloadLimit;
  limits.discardBody = true;
  const auto reply = co_await net::pinnedExchange(std::move(connected->socket), std::move(request), limits);
  // No reply at all is a failed measurement; a body cut short (the 5 s limit ends every long
  // download) still counts what arrived.
  if (reply) co_return kibPerSecond(reply->bodyBytes, Clock::now() - start);
  if (reply.error().stage != net::HttpStage::Body) co_return fail(reply.error().text);
  co_return kibPerSecond(reply.error().partial.bodyBytes, Clock::now() - start);
}

}  // namespace

double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<double>(bytes) / seconds * 0.0009765625;
}

asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target,
                                         Dialer dialer) {
  const auto speed = co_await measureDownload(std::move(ip), port, tls, std::move(target), std::move(dialer));
  co_return speed.value_or(0.0);
}

}  // namespace quarlo::engine
