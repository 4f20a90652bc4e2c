#pragma once
// An exchange's outcome laid flat for assertions: after a failure, the stage, the text and what
// arrived before it.
#include <string>
#include <utility>

#include "net/http.hpp"

namespace quarlo::test {

struct Response : net::HttpReply {
  bool succeeded = false;
  net::HttpStage stage = net::HttpStage::Exchange;
  std::string error;
  bool ok() const { return succeeded; }
};

inline Response flatten(net::HttpResult result) {
  Response r;
  if (result) {
    static_cast<net::HttpReply&>(r) = std::move(*result);
    r.succeeded = true;
    return r;
  }
  static_cast<net::HttpReply&>(r) = std::move(result.error().partial);
  r.stage = result.error().stage;
  r.error = std::move(result.error().text);
  return r;
}

}  // namespace quarlo::test
