// What CDN edges answer: the trace body (agent echo and data-centre code) and the port-check body.
#include <string>

#include "fuzz_check.hpp"
#include "quarlo/checks.hpp"
#include "quarlo/probe.hpp"

using quarlo::fuzz::check;

namespace {

// The signed 64-bit decimal reading of the whole body, worked out here without the parser.
bool decimalInRange(std::string_view s, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > (static_cast<__int128>(1) << 63)) return false;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  value = static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = quarlo::fuzz::text(data, size);
  namespace engine = quarlo::engine;

  check(engine::traceEchoesAgent(body) == (body.find("uag=Mozilla/5.0") != std::string_view::npos),
        "the agent echo is the trace's uag line");

  if (const auto colo = engine::traceColo(body)) {
    check(!colo->empty(), "a data-centre code is not empty");
    for (char c : *colo) check(c >= 'A' && c <= 'Z', "a data-centre code is upper-case letters");
    const auto at = body.find("colo=" + *colo);
    check(at != std::string_view::npos, "the code follows colo=");
    const auto after = at + 5 + colo->size();
    check(after == body.size() || body[after] < 'A' || body[after] > 'Z', "the code is taken whole");
    // No earlier "colo=" had a code of its own.
    for (auto earlier = body.find("colo="); earlier < at; earlier = body.find("colo=", earlier + 1))
      check(earlier + 5 >= body.size() || body[earlier + 5] < 'A' || body[earlier + 5] > 'Z',
            "the first colo= with a code is the one taken");
  } else {
    for (auto at = body.find("colo="); at != std::string_view::npos; at = body.find("colo=", at + 1))
      check(at + 5 >= body.size() || body[at + 5] < 'A' || body[at + 5] > 'Z', "a code after colo= is found");
  }

  std::int64_t want = 0;
  const bool wellFormed = decimalInRange(body, want);
  const auto port = engine::parseSourcePort(body);
  check(port.has_value() == wellFormed, "the port-check body is a signed decimal in range, nothing else");
  if (port) check(*port == want, "the port-check body's value");
  return 0;
}
