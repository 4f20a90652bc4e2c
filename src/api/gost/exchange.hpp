#pragma once
// The exchange every GOST call shares (internal to the GOST client).
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::gost {

// How GOST answered a request whose reply could be read.
enum class Reply { Ok, Duplicate, Other };

// Is this body GOST's answer to creating an object that already exists?
bool isDuplicateReply(std::string_view body);

}  // namespace quarlo::gost
