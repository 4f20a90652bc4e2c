// The test engine's entry: targets, location table, then the run.
#include "quarlo/quarlo.hpp"

#include <build_settings.hpp>

#include <cstdlib>

#include "model/forms.hpp"
#include "model/messages.hpp"
#include "net/number.hpp"

namespace quarlo::engine {

std::size_t workerThreads(const char* setting) {
  if (setting == nullptr) return 0;
  const auto n = net::parseInt64(setting, net::IntForm::Decimal);
  return n && *n >= 1 && *n <= kMaxWorkerThreads ? static_cast<std::size_t>(*n) : 0;
}

RunConfig runConfig(const model::Options& o) {
  RunConfig config{o.max, o.speedtest, o.url, o.tcpurl, o.ws, o.iface};
  config.threads = workerThreads(std::getenv("QUARLO_THREADS"));
  return config;
}

boost::asio::awaitable<Expected<std::vector<model::Result>>> Quarlo(std::vector<model::IpInfo> candidates,
                                                                    RunConfig config, const api::Client& client) {
  net::Console& console = client.console();
  const std::string speedHost(settings::kSpeedtestHost);

  Targets targets;
  if (config.url == "default") {
    auto fetched = co_await client.SpeedUrl();
    if (fetched) {
      targets.download = std::move(*fetched);
    } else {
      console.peerLine(msg::kNoSpeedUrl, fetched.error());
      targets.download = model::defaultSpeedTarget(speedHost);
    }
  } else {
    targets.download = config.url;
  }
  if (config.tcpurl == "default") {
    auto fetched = co_await client.TcpUrl();
    if (fetched) {
      targets.trace = std::move(*fetched);
    } else {
      console.peerLine(msg::kNoTcpUrl, fetched.error());
      targets.trace = speedHost;
    }
  } else {
    targets.trace = config.tcpurl;
  }

  auto table = co_await loadLocations(client);
  if (!table) co_return std::move(table).failure();
  co_return co_await testCandidates(std::move(candidates), std::move(config), std::move(targets), *table, console);
}

}  // namespace quarlo::engine
