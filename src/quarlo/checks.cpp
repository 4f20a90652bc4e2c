// The checks a probe makes of one address, each over a connection of its own.
#include "quarlo/checks.hpp"

#include "net/number.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"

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

Expected<std::int64_t> parseSourcePort(std::string_view body) { return net::parseInt64(body, net::IntForm::Decimal); }

asio::awaitable<bool> traceThrough(CheckCall call) {
  ProbeState& probe = call.probe;
  const ProbeContext& context = probe.context;
  auto& opened = call.connection;
  const std::int64_t tcpDuration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opened.opened - opened.started).count();
  if (context.onConnected) context.onConnected(opened.socket.native_handle(), tcpDuration);
  ProbeSteps& steps = probe.outcome.steps;
  steps.connect = tcpDuration;

  // One exchange reads the headers and the whole body under the client's own limit.
  EdgeRequest request{.tls = probe.candidate.Tls,
                      .target = std::move(call.target),
                      .limits = {.timeout = call.limit, .bodyCap = kTraceBodyCap}};
  const auto trace =
      co_await edgeExchange(std::move(call.connection.socket), std::move(request), std::move(call.handshakeSlot));
  const auto& reply = trace.result ? *trace.result : trace.result.error().partial;
  if (reply.tlsHandshake > Clock::duration::zero())
    steps.tls = std::chrono::duration_cast<std::chrono::nanoseconds>(reply.tlsHandshake).count();
  if (!trace.result) {
    if (trace.result.error().cause == net::HttpCause::Tls) probe.failure = drop::kTls;
    co_return false;
  }
  steps.trace = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - trace.began).count();
  if (!traceEchoesAgent(trace.result->body)) co_return false;
  auto colo = traceColo(trace.result->body);
  if (!colo) co_return false;
  probe.outcome.dataCenter = *colo;
  if (!context.rules.dataCenter.empty() && *colo != context.rules.dataCenter) {
    probe.failure = drop::kIata;
    co_return false;
  }

  model::Result& result = probe.result;
  result.TcpDuration = tcpDuration;
  if (context.table != nullptr) {
    if (auto found = context.table->find(*colo); found != context.table->end()) {
      result.Region = found->second.Region;
      result.Country = found->second.Cca2;
      result.City = found->second.City;
    }
  }
  result.DataCenter = std::move(*colo);
  co_return true;
}

asio::awaitable<bool> askSourcePort(CheckCall call) {
  ProbeState& probe = call.probe;
  EdgeRequest request{.tls = probe.candidate.Tls,
                      .target = std::move(call.target),
                      .limits = {.timeout = call.limit, .bodyCap = kSourcePortBodyCap},
                      .session = &probe.share.portcheckSession};
  // Whatever the first reply says is the answer, whatever its status.
  const auto reply =
      co_await edgeExchange(std::move(call.connection.socket), std::move(request), std::move(call.handshakeSlot));
  if (!reply.result) co_return false;
  const std::int64_t answer = parseSourcePort(reply.result->body).value_or(0);
  if (answer == 0) co_return false;
  probe.result.SourcePort = answer;
  probe.outcome.sourcePort = answer;
  co_return true;
}

asio::awaitable<bool> echoOverWebSocket(CheckCall call) {
  const bool tls = call.probe.candidate.Tls;
  auto url = net::parseUrl(std::string(tls ? "wss://" : "ws://") + call.target);
  if (!url) co_return false;
  const auto echoed = co_await net::websocketRoundTrip(
      std::move(call.connection.socket), tls, url->host, url->target, "ping", call.limit, kWebSocketMessageCap,
      call.probe.share.portcheckSession, std::move(call.handshakeSlot));
  co_return echoed&&* echoed == "ping";
}

}  // namespace quarlo::engine
