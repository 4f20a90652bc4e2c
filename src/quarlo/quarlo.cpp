// The test engine's entry: targets, location table, then the run.
#include "quarlo/quarlo.hpp"

#include <build_settings.hpp>

#include "model/forms.hpp"
#include "model/messages.hpp"
#include "quarlo/locations.hpp"
#include "quarlo/run.hpp"

namespace quarlo::engine {

Targets ownTargets(const RunConfig& config) {
  const std::string speedHost(settings::kSpeedtestHost);
  Targets targets;
  targets.download = config.url == "default" ? model::defaultSpeedTarget(speedHost) : config.url;
  targets.trace = config.tcpurl == "default" ? speedHost : config.tcpurl;
  targets.portcheck = std::string(settings::kPortcheckHost);
  return targets;
}

boost::asio::awaitable<Expected<RunReport>> QuarloReport(std::vector<model::IpInfo> candidates, RunConfig config,
                                                         const api::Client& client) {
  net::Console& console = client.console();
  Targets targets = ownTargets(config);
  if (config.url == "default") {
    auto fetched = co_await client.SpeedUrl();
    if (fetched) targets.download = std::move(*fetched);
    else console.peerLine(msg::kNoSpeedUrl, fetched.error());
  }
  if (config.tcpurl == "default") {
    auto fetched = co_await client.TcpUrl();
    if (fetched) targets.trace = std::move(*fetched);
    else console.peerLine(msg::kNoTcpUrl, fetched.error());
  }

  auto table = co_await loadLocations(client);
  if (!table) co_return std::move(table).failure();
  RunPlan plan = planRun(std::move(config), std::move(targets), RunTexts{}, console);
  co_return co_await runCandidates(std::move(candidates), std::move(plan), *table, console);
}

boost::asio::awaitable<Expected<std::vector<model::Result>>> Quarlo(std::vector<model::IpInfo> candidates,
                                                                    RunConfig config, const api::Client& client) {
  auto report = co_await QuarloReport(std::move(candidates), std::move(config), client);
  if (!report) co_return std::move(report).failure();
  co_return resultsOf(std::move(report->kept));
}

}  // namespace quarlo::engine
