#pragma once
// The test engine's entry: probes the candidates, measures speed, ranks.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/expected.hpp"
#include "quarlo/run.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::engine {

// The targets the options name, and the built-in ones for those they leave to the API server:
// a run without a server (-f) uses them as they are; Quarlo asks the server for the latter and
// keeps the built-in ones when it cannot say.
Targets ownTargets(const RunConfig& config);

// The whole run: every candidate's outcome, the passing addresses ranked; fails only when the
// location table cannot be loaded.
boost::asio::awaitable<Expected<RunReport>> QuarloReport(std::vector<model::IpInfo> candidates, RunConfig config,
                                                         const api::Client& client);
// The passing addresses, ranked; fails only when the location table cannot be loaded. Targets
// the options leave to the server are asked of `client`; messages go to the client's console.
boost::asio::awaitable<Expected<std::vector<model::Result>>> Quarlo(std::vector<model::IpInfo> candidates,
                                                                    RunConfig config, const api::Client& client);

}  // namespace quarlo::engine
