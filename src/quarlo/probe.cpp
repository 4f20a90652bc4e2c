// The connectivity probe of one address.
#include <build_settings.hpp>

#include "net/http.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

bool traceEchoesAgent(std::string_view body) { return body.find("uag=Mozilla/5.0") != std::string_view::npos; }

std::optional<std::string> traceColo(std::string_view body) {
  constexpr std::string_view kKey = "colo=";
  for (std::size_t at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    std::size_t end = at + kKey.size();
    while (end < body.size() && body[end] >= 'A' && body[end] <= 'Z') ++end;
    if (end > at + kKey.size()) return std::string(body.substr(at + kKey.size(), end - at - kKey.size()));
  }
  return std::nullopt;
}

asio::awaitable<std::optional<model::Result>> probeAddress(model::IpInfo candidate, const ProbeContext& context,
                                                           SlotPool* handshakeSlots) {
  // On the probe's own loop: a connect thread of its own was measured and timed worse, since
  // probes start their connects in bursts and the extra thread competes for the cores.
  auto connected = co_await context.dialer.connect(candidate.IP, candidate.Port, kConnectLimit);
  if (!connected) co_return std::nullopt;
  const std::int64_t tcpDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(connected->opened - connected->started).count();
  if (context.onConnected) context.onConnected(connected->socket.native_handle(), tcpDuration);

  HandshakeShare share{{}, handshakeSlots};
  auto slot = co_await handshakeSlot(candidate.Tls, &share);
  const auto traceStart = Clock::now();
  net::HttpRequest request;
  request.url = std::string(candidate.Tls ? "https://" : "http://") + context.traceHost + "/cdn-cgi/trace";
  request.headers.push_back({"User-Agent", "Mozilla/5.0"});
  net::ExchangeLimits limits;
  limits.timeout = kTraceLimit;
  limits.bodyCap = kTraceBodyCap;
  // One exchange reads the headers and the whole body under the client's 1 s limit; the
  // 2 s deadline from the trace start then bounds whatever the exchange took altogether.
  const auto reply =
      co_await net::pinnedExchange(std::move(connected->socket), std::move(request), limits, nullptr, std::move(slot));
  if (!reply || Clock::now() - traceStart > kTraceDeadline) co_return std::nullopt;
  if (!traceEchoesAgent(reply->body)) co_return std::nullopt;
  auto colo = traceColo(reply->body);
  if (!colo) co_return std::nullopt;

  model::Result result;
  result.Ip = candidate.IP;
  result.Port = candidate.Port;
  result.TLS = candidate.Tls;
  result.DataCenter = *colo;
  result.TcpDuration = tcpDuration;
  if (context.table != nullptr) {
    if (auto found = context.table->find(*colo); found != context.table->end()) {
      result.Region = found->second.Region;
      result.Country = found->second.Cca2;
      result.City = found->second.City;
    }
  }

  for (int attempt = 0; attempt < kSourcePortAttempts && result.SourcePort == 0; ++attempt) {
    Dialer dialer = context.dialer;
    result.SourcePort =
        co_await CheckSourcePort(candidate.IP, candidate.Port, candidate.Tls, std::move(dialer), &share);
  }

  std::string echoTarget = std::string(settings::kPortcheckHost) + "/ws";
  Dialer dialer = context.dialer;
  const bool webSocketWorks = co_await testWebSocketConnection(candidate.IP, candidate.Port, candidate.Tls,
                                                               std::move(echoTarget), std::move(dialer), &share);
  if (!webSocketWorks && context.requireWebSocket) co_return std::nullopt;
  co_return result;
}

}  // namespace quarlo::engine
