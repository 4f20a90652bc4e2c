// Times from the API server (RFC 3339 texts) and the compact duration text of the results.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "net/duration.hpp"
#include "net/time.hpp"

using quarlo::fuzz::check;

namespace {

// Reads a duration text back into nanoseconds, independently of the writer: an optional '-',
// then numbers (a fraction allowed) each followed by h, m, s, ms, µs or ns.
std::optional<__int128> durationNanos(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 total = 0;
  while (!s.empty()) {
    __int128 whole = 0, fraction = 0, scale = 1;
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0');
    if (i == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        fraction = fraction * 10 + (s[i++] - '0');
        scale *= 10;
      }
      if (i == start) return std::nullopt;
    }
    s.remove_prefix(i);
    __int128 unit = 0;
    for (const auto& [name, nanos] : {std::pair<std::string_view, __int128>{"ns", 1},
                                      {"\xC2\xB5s", 1000},
                                      {"ms", 1000000},
                                      {"h", 3600000000000},
                                      {"m", 60000000000},
                                      {"s", 1000000000}}) {
      if (s.substr(0, name.size()) == name) {
        unit = nanos;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0 || (fraction * unit) % scale != 0) return std::nullopt;
    total += whole * unit + fraction * unit / scale;
  }
  return negative ? -total : total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quarlo::fuzz::text(data, size);
  if (const auto t = quarlo::net::parseRfc3339(text)) {
    check(t->set, "a parsed time is set");
    check(t->nanos >= 0 && t->nanos < 1000000000, "nanoseconds within a second");
    check(t->offsetSeconds > -86400 && t->offsetSeconds < 86400, "the zone offset within a day");
    const std::string written = quarlo::net::formatRfc3339(*t);
    const auto again = quarlo::net::parseRfc3339(written);
    check(again && *again == *t, "a parsed time writes and reads back unchanged");
    check(quarlo::net::formatRfc3339(*again) == written, "the written form is stable");
  }

  std::int64_t nanos = 0;
  if (size >= sizeof nanos) std::memcpy(&nanos, data, sizeof nanos);
  const std::string duration = quarlo::net::formatDuration(nanos);
  const auto back = durationNanos(duration);
  check(back && *back == nanos, "a duration text reads back as the same number of nanoseconds");
  return 0;
}
