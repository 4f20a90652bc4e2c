#pragma once
// The connectivity probe of one address: its trace, then the source-port and WebSocket checks.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/var.hpp"
#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"

namespace quarlo::engine {

using model::location;
using model::LocationTable;

inline constexpr auto kTraceLimit = std::chrono::seconds(1);     // the trace client's own limit
inline constexpr auto kTraceDeadline = std::chrono::seconds(2);  // from the trace start
// A real trace reply is a few hundred bytes.
inline constexpr std::size_t kTraceBodyCap = 64 * 1024;

// The reply shows the request's User-Agent came through unchanged.
bool traceEchoesAgent(std::string_view body);
// The data-centre code: the upper-case letters after the first "colo=" that has at least one.
std::optional<std::string> traceColo(std::string_view body);

// Sees each successful probe connect: the socket's descriptor and its TcpDuration. For
// measurements only; the run works the same without one. It is called on the worker threads,
// possibly from several at once.
using ConnectObserver = std::function<void(int socket, std::int64_t tcpDuration)>;

struct ProbeContext {
  std::string traceHost;      // host and optional path, no scheme
  std::string portcheckHost;  // the host that answers the source-port and WebSocket checks
  const LocationTable* table = nullptr;
  ConnectObserver onConnected;
  Dialer dialer;
  bool requireWebSocket = false;  // -ws
  std::string dataCenter;         // when set, an address whose trace names another is dropped
};

// Probes one candidate: the Result when the address passes, nothing when it is dropped. Its TLS
// handshakes take slots of `handshakeSlots`, the pool of the loop it runs on (none: no limit).
asio::awaitable<std::optional<model::Result>> probeAddress(model::IpInfo candidate, const ProbeContext& context,
                                                           SlotPool* handshakeSlots);

}  // namespace quarlo::engine
