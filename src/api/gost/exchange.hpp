#pragma once
// The exchange every GOST call shares (internal to the GOST client).
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace quarlo::gost {

enum class Reply { Ok, Duplicate, Other };

struct Exchanged {
  Err err;                    // the request could not be made or its reply not read
  Reply reply = Reply::Other;  // how GOST answered, when err is empty
};

// Is this body GOST's answer to creating an object that already exists?
bool isDuplicateReply(std::string_view body);

// Sends `body` with `method` to the GOST base address followed by `path`, prints the reply body
// (or the failure's text) as one line and classifies the reply.
boost::asio::awaitable<Exchanged> gostExchange(std::string method, std::string path, std::string body);

}  // namespace quarlo::gost
