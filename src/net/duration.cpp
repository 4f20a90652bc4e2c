#include "net/duration.hpp"

namespace quarlo::net {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped (no point when none remain).
std::string withFraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string formatDuration(std::int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool negative = nanoseconds < 0;
  // Unsigned arithmetic keeps the most negative value representable.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(nanoseconds) + 1 : static_cast<std::uint64_t>(nanoseconds);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = withFraction(u, 3) + "µs";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    const std::uint64_t totalSeconds = u / 1'000'000'000ULL;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    const std::uint64_t secondsNs = u % 60'000'000'000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += withFraction(secondsNs, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace quarlo::net
