#pragma once
// The page of the metrics listener (-metrics-listen), in the Prometheus text exposition format.
#include <string_view>

#include "server/endpoints/router.hpp"

namespace quarlo::server {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kMetricsPath = "/metrics";

// What the metrics listener answers: GET /metrics, nothing else.
Reply metricsReply(const Request& request);

}  // namespace quarlo::server
