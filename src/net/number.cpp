#include "net/number.hpp"

namespace quarlo::net {

Expected<std::int64_t> parseInt64(std::string_view text, IntForm form) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  unsigned base = 10;
  if (form == IntForm::Prefixed && body.size() >= 2 && body[0] == '0') {
    const char p = static_cast<char>(body[1] | 0x20);
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else base = 8, body.remove_prefix(1);
  }
  if (body.empty()) return fail("parse error");
  // Magnitude limit: 2^63 - 1 for positive values, 2^63 for negative ones.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : body) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A' + 10);
    else return fail("parse error");
    if (digit >= base) return fail("parse error");
    if (value > (limit - digit) / base) overflow = true;
    if (!overflow) value = value * base + digit;
  }
  if (overflow) return fail("value out of range");
  return negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
}

}  // namespace quarlo::net
