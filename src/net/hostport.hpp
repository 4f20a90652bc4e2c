#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo::net {

// "[addr]:port" when the address contains ':', "addr:port" otherwise.
std::string joinHostPort(std::string_view host, std::int64_t port);

}  // namespace quarlo::net
