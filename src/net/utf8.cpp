#include "net/utf8.hpp"

namespace quarlo::net {

Utf8Char firstUtf8Char(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {1, c};
  const std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return {};
  std::uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t j = 1; j < n; ++j) {
    const auto cc = static_cast<unsigned char>(s[j]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  const std::uint32_t minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {n, cp};
}

namespace {

// `s` with each character that `keep` refuses, and each invalid byte, replaced by U+FFFD.
template <class Keep>
std::string replacing(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = firstUtf8Char(s.substr(i));
    if (ch.length == 0 || !keep(ch.codePoint)) {
      out += kReplacementChar;
      i += ch.length == 0 ? 1 : ch.length;
      continue;
    }
    out.append(s.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view s) {
  return replacing(s, [](std::uint32_t) { return true; });
}

std::string terminalSafe(std::string_view s) {
  return replacing(s, [](std::uint32_t cp) { return cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F); });
}

}  // namespace quarlo::net
