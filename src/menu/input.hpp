#pragma once
// Reading the filter the user types: "<asn> <port> <iata>" on one line.
#include <cstddef>
#include <istream>
#include <optional>

#include "menu/filter.hpp"

namespace quarlo::menu {

// Nobody types this much before the code; a stream that goes on and on (a pipe of zeros or
// blanks) is refused once this many bytes are read instead of being read forever.
inline constexpr std::size_t kMaxInputBytes = 64 * 1024;

// Reads a signed decimal integer, another one and a word of non-blank characters. Blanks
// (spaces, tabs and other white space except the line feed) before each item are skipped and
// each number must be followed by one; a line feed or the end of input before the word is
// complete, a malformed number or one outside the 64-bit range fails. Reading stops right after the word: the rest of
// the line stays unread.
std::optional<Filter> readFilter(std::istream& in);

}  // namespace quarlo::menu
