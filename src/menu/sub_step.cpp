#include "menu/sub_step.hpp"

#include <quarlo/settings.hpp>

#include <iostream>

#include "api/api.hpp"

namespace quarlo::menu {

std::vector<model::Result> subscriptionResults(const std::vector<model::Result>& results, std::int64_t limit) {
  std::vector<model::Result> out;
  const double floor = static_cast<double>(limit);
  for (const auto& r : results)
    if (r.DownloadSpeed >= floor) out.push_back(r);
  return out;
}

boost::asio::awaitable<void> publishSubscription(const std::vector<model::Result>& results) {
  // Built beforehand, not inside the co_await: g++ 12 may destroy such temporaries twice.
  std::vector<model::Result> chosen = subscriptionResults(results, model::options().subLimit);
  const auto reply = co_await api::Sub(std::move(chosen));
  if (reply.err) {
    // The upload has already printed what went wrong, where that helps.
    std::cout << "更新订阅IP失败\n";
    co_return;
  }
  std::cout << "订阅IP已更新,下方为订阅授权码\n" << reply.value.SubLink << '\n'
            << "前往 " << settings::kSubPageUrl << " 生成订阅\n";
}

}  // namespace quarlo::menu
