#include "server/front/metrics_reply.hpp"
#include "model/forms.hpp"

#include "server/endpoints/records.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

Reply metricsReply(const Request& request) {
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != kMetricsPath)
    return {404,
            std::string(kJson),
            model::encodeError(model::kErrorMember, "this listener serves only /metrics"),
            {},
            nullptr};
  if (request.method != "GET")
    return {405, std::string(kJson), model::encodeError(model::kErrorMember, "use GET for /metrics"), {}, nullptr};
  return {200, std::string(kMetricsContentType), metrics().render(), {}, nullptr};
}

}  // namespace quarlo::server
