#pragma once
// The download speed measurement through one address.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarlo/dialer.hpp"
#include "quarlo/edge_exchange.hpp"
#include "quarlo/outcome.hpp"

namespace quarlo::engine {

inline constexpr auto kDownloadLimit = std::chrono::seconds(5);  // cuts every download

// The download of the target (host and path, no scheme) through the address, cut at 5 s: its
// KiB/s, 0 on failure, and what it carried. Its TLS handshake takes a slot of `handshakeSlots`
// (the pool of the loop it runs on; none: no limit). Its body draws on `budget` (none: no cap):
// once that is spent, it is cut there, and none starts.
asio::awaitable<DownloadOutcome> measureDownload(std::string ip, std::int64_t port, bool tls, std::string target,
                                                 Dialer dialer, SlotPool* handshakeSlots, net::ByteBudget* budget);
// Its speed alone.
asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target, Dialer dialer,
                                         SlotPool* handshakeSlots);
// How the download target answered a single request: its status and the headers that tell
// whether a file came.
struct TargetAnswer {
  int status = 0;
  std::string contentType;
  std::string location;
};
// The answer through the address, its body left unread past a few KB; fails when none came.
asio::awaitable<Expected<TargetAnswer>> askTarget(std::string ip, std::int64_t port, bool tls, std::string target,
                                                  Dialer dialer);
// What makes an answer no file to measure ("HTTP 403", "HTTP 301 https://...", "HTTP 200
// text/html"); none when it is one.
std::optional<std::string> notAFile(const TargetAnswer& answer);

// bytes / seconds / 1024, and 0 when no time passed.
double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed);

}  // namespace quarlo::engine
