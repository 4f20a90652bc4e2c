#pragma once
// Small wrappers over the C library's file calls.
#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::net {

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int error);

// Writes every byte to `fd`, going on after short writes and interruptions. The error is the
// errno value of the write that failed.
Expected<void, int> writeAll(int fd, std::string_view bytes);

}  // namespace quarlo::net
