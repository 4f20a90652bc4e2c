#pragma once
// The query dialogue: catalogues, filter, candidates, test run, result file, publishing.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "api/api.hpp"
#include "menu/dialogue.hpp"
#include "model/var.hpp"

namespace quarlo::menu {

// Returns normally when the program should end with status 0; ends the process itself
// (status 1 after a 5 s wait) on the fatal conditions.
boost::asio::awaitable<void> Index(const model::Options& options, const api::Client& client);

// The run from a list (-f) with the candidates loadList read, ending as Index does.
boost::asio::awaitable<void> List(std::vector<model::IpInfo> candidates, const model::Options& options,
                                  FindServer findServer, net::Console& console);

}  // namespace quarlo::menu
