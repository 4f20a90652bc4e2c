#pragma once
// UTF-8 as every text of the tool reads it: shortest forms only, no surrogates, at most U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo::net {

struct Utf8Char {
  std::size_t length = 0;  // 0: the first byte starts no valid sequence
  std::uint32_t codePoint = 0;
};

// The character at the start of `s` (which must not be empty).
Utf8Char firstUtf8Char(std::string_view s);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// `s` with every byte that starts no valid sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

// `s` made safe to print on a terminal: every control character (C0 with TAB and line breaks,
// DEL, C1) and every byte that starts no valid sequence becomes U+FFFD; the rest stays as it is.
std::string terminalSafe(std::string_view s);

}  // namespace quarlo::net
