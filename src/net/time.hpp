#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo::net {

// A point in time as RFC 3339 carries it: the instant plus the zone offset it was written with.
// The default value is the zero time (nothing set).
struct Time {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;
  std::int32_t offsetSeconds = 0;
  bool set = false;

  bool isZero() const { return !set; }
  friend bool operator==(const Time&, const Time&) = default;
};

// "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.123456+08:00"; nothing else.
std::optional<Time> parseRfc3339(std::string_view text);
// RFC 3339 with the fraction of a second only when it is not zero (trailing zeros dropped).
std::string formatRfc3339(const Time& t);
Time timeFromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0);

}  // namespace quarlo::net
