#pragma once
// The connectivity probe of one address: its trace, then the source-port and WebSocket checks.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/var.hpp"
#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"
#include "quarlo/outcome.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::engine {

using model::location;
using model::LocationTable;

// Sees each successful probe connect: the socket's descriptor and its TcpDuration. For
// measurements only; the run works the same without one. It is called on the worker threads,
// possibly from several at once.
using ConnectObserver = std::function<void(int socket, std::int64_t tcpDuration)>;

// What every probe of a run reads, as the run was given it.
struct ProbeContext {
  Targets targets{};  // the probes ask for the trace and port-check ones
  const LocationTable* table = nullptr;
  ConnectObserver onConnected{};
  Dialer dialer{};
  PassRules rules{};
  std::int64_t pings = 1;  // connect-time samples per address (-pings)
};

// Between the samples a probe takes after its checks: they are spread, not back to back.
inline constexpr auto kSampleGap = std::chrono::milliseconds(100);

// The median of the samples that opened, the lower middle one for an even count; none when every
// sample was lost.
std::optional<std::int64_t> medianOpened(const ConnectSamples& samples);
// Whether more than `maxLoss` % of the samples were lost.
bool lostTooMany(const ConnectSamples& samples, std::int64_t maxLoss);

// Probes one candidate: the Result when the address passes, else why it was dropped, and what
// each step took. Its TLS handshakes take slots of `handshakeSlots`, the pool of the loop it runs
// on (none: no limit).
asio::awaitable<ProbeOutcome> probeOutcome(model::IpInfo candidate, const ProbeContext& context,
                                           SlotPool* handshakeSlots);
// The Result alone: nothing when the address is dropped.
asio::awaitable<std::optional<model::Result>> probeAddress(model::IpInfo candidate, const ProbeContext& context,
                                                           SlotPool* handshakeSlots);

// The source-port and WebSocket checks alone, one attempt each as a probe makes it, over
// connections from the address the system chooses (`dialer` only counts what the process could
// not open).
//
// The number the port-check host `portcheckHost` answers with through the address, or 0 on any
// failure.
asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, std::string portcheckHost,
                                              Dialer dialer, HandshakeShare& share);
// Whether a WebSocket through the address echoes "ping"; `target` is host and path, no scheme.
asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer, HandshakeShare& share);

}  // namespace quarlo::engine
