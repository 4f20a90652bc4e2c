#pragma once
// The wall clock as the server stamps what it stores and measures what it reports: nanoseconds
// since the Unix epoch.
#include <chrono>
#include <cstdint>

namespace quarlo::server {

inline std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quarlo::server
