#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::net {

// An absolute http(s) or ws(s) URL split into what a request needs.
struct Url {
  std::string scheme;      // lower case
  std::string host;        // without brackets
  std::uint16_t port = 0;  // explicit, or the scheme's default
  std::string authority;   // host[:port] as written, for the Host header
  std::string target;      // path and query, "/" when empty
  bool tls = false;
};

// Fails with a readable reason for anything that cannot be requested.
Expected<Url> parseUrl(std::string_view text);

}  // namespace quarlo::net
