#include "menu/sub_step.hpp"

#include <build_settings.hpp>

#include "model/messages.hpp"

namespace quarlo::menu {

std::vector<model::Result> subscriptionResults(const std::vector<model::Result>& results, std::int64_t limit) {
  std::vector<model::Result> out;
  const double floor = static_cast<double>(limit);
  for (const auto& r : results)
    if (r.DownloadSpeed >= floor) out.push_back(r);
  return out;
}

boost::asio::awaitable<std::optional<std::string>> publishSubscription(const std::vector<model::Result>& results,
                                                                       std::int64_t limit, const api::Client& client) {
  net::Console& console = client.console();
  std::vector<model::Result> chosen = subscriptionResults(results, limit);
  const auto reply = co_await client.Sub(std::move(chosen));
  if (!reply) {
    // The upload has already printed what went wrong, where that helps.
    console.line(msg::kSubFailed);
    co_return std::nullopt;
  }
  console.line(msg::kSubUpdated);
  console.peerLine("", reply->SubLink);
  console.line(std::string(msg::kSubPageBefore) + std::string(settings::kSubPageUrl) + std::string(msg::kSubPageAfter));
  co_return reply->SubLink;
}

}  // namespace quarlo::menu
