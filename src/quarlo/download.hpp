#pragma once
// The download speed measurement through one address.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"

namespace quarlo::engine {

inline constexpr auto kDownloadLimit = std::chrono::seconds(5);  // cuts every download

// KiB/s of the download target (host and path, no scheme) through the address, cut at 5 s; 0 on
// failure. Its TLS handshake takes a slot of `handshakeSlots` (the pool of the loop it runs on;
// none: no limit).
asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target, Dialer dialer,
                                         SlotPool* handshakeSlots);
// bytes / seconds / 1024, and 0 when no time passed.
double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed);

}  // namespace quarlo::engine
