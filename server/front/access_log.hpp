#pragma once
// The access log's view of a request.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarlo::server {

// Longest target written to the access log, "..." included: a target may be tens of KiB, and
// its tail says nothing an operator needs.
inline constexpr std::size_t kMaxLoggedTarget = 256;

// The target with the secrets it may carry (the upload token, subscription codes) masked,
// control bytes escaped and cut to kMaxLoggedTarget bytes (marked "..."), for the access log.
std::string loggableTarget(std::string_view target);

}  // namespace quarlo::server
