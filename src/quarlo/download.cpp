// The download speed measurement through one address.
#include <iostream>

#include "func/interface.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<double>(bytes) / seconds * 0.0009765625;
}

asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target) {
  net::HttpRequest request;
  request.url = std::string(tls ? "https://" : "http://") + target;
  request.headers.push_back({"User-Agent", "Mozilla/5.0"});
  // A target that cannot form a URL is known before any connection is opened.
  if (net::Url url; net::parseUrl(request.url, url)) co_return 0;

  std::optional<asio::ip::address> local;
  if (const std::string& iface = model::options().iface; !iface.empty()) {
    auto address = func::GetIPFromInterface(iface);
    if (address.err) {
      std::cout << "无法获取网卡IP,无法测试TCP延迟" << std::endl;
      co_return 0;
    }
    local = address.value;
  }
  auto connected = co_await net::connectTcp(ip, port, kConnectLimit, local);
  if (!connected.socket) co_return 0;

  // The clock starts after the connect: TLS, the request and the wait for the headers count.
  const auto start = Clock::now();
  net::ExchangeLimits limits;
  limits.timeout = kDownloadLimit;
  limits.discardBody = true;
  const auto reply = co_await net::pinnedExchange(std::move(*connected.socket), std::move(request), limits);
  // No reply at all is a failed measurement; a body cut short (the 5 s limit ends every long
  // download) still counts what arrived.
  if (reply.stage == net::HttpStage::Request || reply.stage == net::HttpStage::Exchange) co_return 0;
  co_return kibPerSecond(reply.bodyBytes, Clock::now() - start);
}

}  // namespace quarlo::engine
