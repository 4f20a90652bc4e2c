#pragma once
// Uploading the fast addresses to the subscription service and showing the code it returns.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "model/var.hpp"

namespace quarlo::menu {

// The results at or above `limit` KB/s, in ranking order.
std::vector<model::Result> subscriptionResults(const std::vector<model::Result>& results, std::int64_t limit);

// Uploads the results at or above `limit` KB/s (also when none is) and prints the outcome: the
// subscription link the server answered with, none when the upload failed.
boost::asio::awaitable<std::optional<std::string>> publishSubscription(const std::vector<model::Result>& results,
                                                                       std::int64_t limit, const api::Client& client);

}  // namespace quarlo::menu
