#pragma once
// The source-port and WebSocket checks, each over its own connection pinned to the address.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/expected.hpp"
#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"

namespace quarlo::engine {

inline constexpr auto kSourcePortLimit = std::chrono::seconds(5);         // one source-port exchange
inline constexpr auto kWebSocketLimit = std::chrono::milliseconds(1500);  // the whole WebSocket check
inline constexpr int kSourcePortAttempts = 3;

// A port-check answer is at most 20 digits and an echo four bytes: these caps keep a peer that
// sends far more from costing more than a few kilobytes per probe.
inline constexpr std::size_t kSourcePortBodyCap = 4 * 1024;
inline constexpr std::size_t kWebSocketMessageCap = 1024;

// The number the port-check host `portcheckHost` answers with through the address, or 0 on any
// failure.
asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, std::string portcheckHost,
                                              Dialer dialer, HandshakeShare& share);
// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
Expected<std::int64_t> parseSourcePort(std::string_view body);

// Whether a WebSocket through the address echoes "ping"; `target` is host and path, no scheme.
asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer, HandshakeShare& share);

}  // namespace quarlo::engine
