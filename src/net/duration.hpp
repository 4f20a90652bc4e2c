#pragma once
#include <cstdint>
#include <string>

namespace quarlo::net {

// Compact duration text: 1.503912347s, 1m2.5s, 2h0m0s, 812.419ms, 3µs, 15ns, 0s.
std::string formatDuration(std::int64_t nanoseconds);

}  // namespace quarlo::net
