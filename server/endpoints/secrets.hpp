#pragma once
// Token comparison and the random identifiers the server hands out.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo::server {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a text. Tokens are kept and compared only in this form, so a comparison takes the
// same time whatever the length or content of the text it is given.
Digest sha256(std::string_view text);
std::string hex(const Digest& d);
bool sameDigest(const Digest& a, const Digest& b);  // constant time

// Lower-case hexadecimal of `bytes` random bytes from the system's CSPRNG.
std::string randomHex(std::size_t bytes);
// A random (version 4) UUID in its 36-character form.
std::string randomUuid();

}  // namespace quarlo::server
