#pragma once
// The checks a probe makes of one address, each over a connection of its own pinned to the
// address: what each one is, and its work once connected. probe.cpp declares them in one table
// and runs them (see ProbeCheck).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/var.hpp"
#include "net/expected.hpp"
#include "net/http.hpp"
#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"
#include "quarlo/outcome.hpp"
#include "quarlo/probe.hpp"

namespace quarlo::engine {

inline constexpr auto kTraceLimit = std::chrono::seconds(1);              // the trace client's own limit
inline constexpr auto kTraceDeadline = std::chrono::seconds(2);           // from the trace start
inline constexpr auto kSourcePortLimit = std::chrono::seconds(5);         // one source-port exchange
inline constexpr auto kWebSocketLimit = std::chrono::milliseconds(1500);  // the whole WebSocket check
inline constexpr int kSourcePortAttempts = 3;

// A real trace reply is a few hundred bytes, a port-check answer at most 20 digits and an echo
// four bytes: these caps keep a peer that sends far more from costing more than a few kilobytes
// per probe.
inline constexpr std::size_t kTraceBodyCap = 64 * 1024;
inline constexpr std::size_t kSourcePortBodyCap = 4 * 1024;
inline constexpr std::size_t kWebSocketMessageCap = 1024;

// A probe as its checks see it. A check fills in its part of `result` only when it succeeds;
// `outcome` gets what it saw on the way, and `failure` a word of `drop` more precise than the
// check's own when it has one.
struct ProbeState {
  const model::IpInfo& candidate;
  const ProbeContext& context;
  HandshakeShare& share;
  model::Result result;
  ProbeOutcome outcome{};
  std::string_view failure{};
  std::int64_t samplesTried = 0;  // connect-time samples tried, those that were none included
};

// What a check's work is handed once its connection is open: the connection (consumed), the
// target it asks for (host and path, no scheme), the handshake slot it holds (to be given back
// once its TLS handshake is over), the time its exchange may take, and the probe.
struct CheckCall {
  net::Connection connection;
  std::string target;
  net::HeldSlot handshakeSlot;
  Clock::duration limit;
  ProbeState& probe;
};

struct CheckLimits {
  Clock::duration connect;   // the connect alone
  Clock::duration exchange;  // the exchange's own limit, told to its client
  Clock::duration deadline;  // the whole check, from the moment its handshake may begin
  // The connect comes after the handshake slot, within the deadline; else it comes first, under
  // its own limit alone.
  bool connectWithinDeadline = false;
};

// One check of a probe, as probe.cpp declares it in its table.
struct ProbeCheck {
  Link link;  // the connection it opens: one Link each, so the descriptor budget counts it
  CheckLimits limits;
  bool takesHandshakeSlot = true;  // its TLS handshake waits for a slot of the loop
  int attempts = 1;                // made until one succeeds
  bool sampled = false;  // its connects are the probe's connect-time samples: with -pings, tried until one opens
  bool (*failureDrops)(const PassRules& rules);  // whether the address is dropped when no attempt succeeds
  std::string_view dropReason;                   // the word of `drop` for that, unless the attempt found a closer one
  std::string (*target)(const Targets& targets);
  asio::awaitable<bool> (*run)(CheckCall call);  // the work once connected: whether the check succeeded
};

// The reply shows the request's User-Agent came through unchanged.
bool traceEchoesAgent(std::string_view body);
// The data-centre code: the upper-case letters after the first "colo=" that has at least one.
std::optional<std::string> traceColo(std::string_view body);
// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
Expected<std::int64_t> parseSourcePort(std::string_view body);

// The trace: the connect's time, then the data centre that answered, through the address.
// Succeeds only when the address works and passes the run's data-centre rule.
asio::awaitable<bool> traceThrough(CheckCall call);
// The number the port-check host answers with through the address; it succeeds with any but 0.
asio::awaitable<bool> askSourcePort(CheckCall call);
// Whether a WebSocket through the address echoes "ping".
asio::awaitable<bool> echoOverWebSocket(CheckCall call);

}  // namespace quarlo::engine
