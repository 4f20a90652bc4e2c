#pragma once
// The server race: every candidate endpoint is probed with "/ping" at once, and the first that
// answers "pong" in time becomes the API server.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "func/srv.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"

namespace quarlo::func {

// Only an answer faster than this is accepted.
inline constexpr std::chrono::seconds kRaceAcceptLimit{10};
// One probe gives up after this long, so a silent instance cannot hold start-up for ever. It
// lies above the acceptance limit, so every answer the race could accept still arrives.
inline constexpr std::chrono::seconds kProbeTimeout{15};
// "pong" is four bytes; a /ping reply is never allowed to grow without bound.
inline constexpr std::size_t kProbeBodyCap = 64 * 1024;

inline constexpr std::string_view kProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36 Edg/124.0.0.0";

// The outcome of one successful probe, and of the race.
struct RequestResult {
  Srv URL;
  std::int64_t ResponseTime = 0;  // nanoseconds
};

// Default host, port 2052, plain HTTP: what start-up uses when no candidate answers.
Srv fallbackSrv();

// Races the candidates; never fails: the result is a qualifying probe or the fallback.
boost::asio::awaitable<RequestResult> CheckUrl(std::vector<Srv> list, net::Console& console);

// One probe of one endpoint: GET /ping, accepted when the body is exactly "pong". On success the
// duration runs from before the request was built to after the last body byte. A URL that cannot
// be formed prints "请求失败" and fails with the parser's text; every other failure is "请求失败".
boost::asio::awaitable<Expected<RequestResult>> TryRequest(Srv srv, net::Console& console);

// The race with its limits given.
struct RaceLimits {
  std::chrono::steady_clock::duration accept = kRaceAcceptLimit;
  std::chrono::steady_clock::duration probe = kProbeTimeout;
};
boost::asio::awaitable<RequestResult> checkUrlWith(std::vector<Srv> list, RaceLimits limits, net::Console& console);

}  // namespace quarlo::func
