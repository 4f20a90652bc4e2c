#pragma once
// The query dialogue: catalogues, filter, candidates, test run, result file, publishing.
#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "model/var.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::menu {

// Returns normally when the program should end with status 0; ends the process itself
// (status 1 after a 5 s wait) on the fatal conditions.
boost::asio::awaitable<void> Index(const model::Options& options, const engine::RunConfig& config,
                                   const api::Client& client);

}  // namespace quarlo::menu
