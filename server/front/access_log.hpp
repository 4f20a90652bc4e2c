#pragma once
// The access log's view of a request.
#include <string>
#include <string_view>

namespace quarlo::server {

// The target with the secrets it may carry (the upload token, subscription codes) masked, and
// control bytes escaped, for the access log.
std::string loggableTarget(std::string_view target);

}  // namespace quarlo::server
