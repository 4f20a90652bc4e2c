#pragma once
// The tool's one signed 64-bit integer reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::net {

enum class IntForm {
  Decimal,   // an optional sign and decimal digits
  Prefixed,  // the same, or after the sign a base prefix: 0x/0X hex, 0o/0O or a bare 0 octal, 0b/0B binary
};

// The whole text as one integer in the signed 64-bit range. Fails with "parse error" for
// anything else and "value out of range" for a well-formed number outside the range.
Expected<std::int64_t> parseInt64(std::string_view text, IntForm form = IntForm::Decimal);

}  // namespace quarlo::net
