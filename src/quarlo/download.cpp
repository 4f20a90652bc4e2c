// The download speed measurement through one address.
#include "quarlo/download.hpp"

#include "net/url.hpp"

namespace quarlo::engine {

namespace {

asio::awaitable<Expected<double>> measureDownload(std::string ip, std::int64_t port, bool tls, std::string target,
                                                  Dialer dialer, SlotPool* handshakeSlots) {
  // A target that cannot form a URL is known before any connection is opened.
  if (auto url = net::parseUrl(std::string(tls ? "https://" : "http://") + target); !url) co_return url.failure();
  auto connected = co_await dialer.connect(Link::Download, std::move(ip), port, kConnectLimit);
  if (!connected) co_return fail(connected.error().text);

  // The clock starts once the handshake may begin: TLS, the request and the wait for the headers
  // count.
  auto slot = co_await handshakeSlot(tls, handshakeSlots);
  EdgeRequest request{
      .tls = tls, .target = std::move(target), .limits = {.timeout = kDownloadLimit, .discardBody = true}};
  const auto reply = co_await edgeExchange(std::move(connected->socket), std::move(request), std::move(slot));
  // No reply at all is a failed measurement; a body cut short (the 5 s limit ends every long
  // download) still counts what arrived.
  const auto& result = reply.result;
  if (result) co_return kibPerSecond(result->bodyBytes, Clock::now() - reply.began);
  if (result.error().stage != net::HttpStage::Body) co_return fail(result.error().text);
  co_return kibPerSecond(result.error().partial.bodyBytes, Clock::now() - reply.began);
}

}  // namespace

double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<double>(bytes) / seconds * 0.0009765625;
}

asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target, Dialer dialer,
                                         SlotPool* handshakeSlots) {
  const auto speed =
      co_await measureDownload(std::move(ip), port, tls, std::move(target), std::move(dialer), handshakeSlots);
  co_return speed.value_or(0.0);
}

}  // namespace quarlo::engine
