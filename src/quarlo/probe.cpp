// The connectivity probe of one address.
#include "quarlo/probe.hpp"

#include "quarlo/checks.hpp"

namespace quarlo::engine {

bool traceEchoesAgent(std::string_view body) {
  return body.find("uag=" + std::string(kEdgeUserAgent)) != std::string_view::npos;
}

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
  auto connected = co_await context.dialer.connect(Link::Trace, candidate.IP, candidate.Port, kConnectLimit);
  if (!connected) co_return std::nullopt;
  const std::int64_t tcpDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(connected->opened - connected->started).count();
  if (context.onConnected) context.onConnected(connected->socket.native_handle(), tcpDuration);

  HandshakeShare share{{}, handshakeSlots};
  EdgeRequest request{candidate.Tls, context.traceHost + "/cdn-cgi/trace", {}, false};
  request.limits.timeout = kTraceLimit;
  request.limits.bodyCap = kTraceBodyCap;
  // One exchange reads the headers and the whole body under the client's 1 s limit; the
  // 2 s deadline from the trace start then bounds whatever the exchange took altogether.
  const auto trace = co_await edgeExchange(std::move(connected->socket), std::move(request), share);
  if (!trace.result || Clock::now() - trace.began > kTraceDeadline) co_return std::nullopt;
  if (!traceEchoesAgent(trace.result->body)) co_return std::nullopt;
  auto colo = traceColo(trace.result->body);
  if (!colo) co_return std::nullopt;
  if (!context.dataCenter.empty() && *colo != context.dataCenter) co_return std::nullopt;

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

  for (int attempt = 0; attempt < kSourcePortAttempts && result.SourcePort == 0; ++attempt)
    result.SourcePort = co_await CheckSourcePort(candidate.IP, candidate.Port, candidate.Tls, context.portcheckHost,
                                                 context.dialer, share);

  const bool webSocketWorks = co_await testWebSocketConnection(candidate.IP, candidate.Port, candidate.Tls,
                                                               context.portcheckHost + "/ws", context.dialer, share);
  if (!webSocketWorks && context.requireWebSocket) co_return std::nullopt;
  co_return result;
}

}  // namespace quarlo::engine
