#pragma once
// The test engine's entry: probes the candidates, measures speed, ranks.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "model/var.hpp"
#include "net/error.hpp"

namespace quarlo::engine {

// The passing addresses, ranked; the error is set only when the location table cannot be loaded.
boost::asio::awaitable<Outcome<std::vector<model::Result>>> Quarlo(std::vector<model::IpInfo> candidates,
                                                                   std::int64_t max, std::int64_t speedtest);

}  // namespace quarlo::engine
