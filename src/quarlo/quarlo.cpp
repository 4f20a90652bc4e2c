// The test engine's entry: targets, location table, then the run.
#include "quarlo/quarlo.hpp"

#include <quarlo/settings.hpp>

#include <iostream>

#include "api/api.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

boost::asio::awaitable<Outcome<std::vector<model::Result>>> Quarlo(std::vector<model::IpInfo> candidates,
                                                                   std::int64_t max, std::int64_t speedtest) {
  Outcome<std::vector<model::Result>> out;
  const auto& options = model::options();
  const std::string speedHost(settings::kSpeedtestHost);

  Targets targets;
  if (options.url == "default") {
    auto fetched = co_await api::SpeedUrl();
    if (fetched.err) {
      std::cout << "无法获取测速URL,使用默认URL, " << *fetched.err << std::endl;
      targets.download = speedHost + "/__down?bytes=500000000";
    } else {
      targets.download = fetched.value;
    }
  } else {
    targets.download = options.url;
  }
  if (options.tcpurl == "default") {
    auto fetched = co_await api::TcpUrl();
    if (fetched.err) {
      std::cout << "无法获取TCPURL,使用默认TCPURL, " << *fetched.err << std::endl;
      targets.trace = speedHost;
    } else {
      targets.trace = fetched.value;
    }
  } else {
    targets.trace = options.tcpurl;
  }

  auto table = co_await loadLocations();
  if (table.err) {
    out.err = table.err;
    co_return out;
  }
  out.value = co_await testCandidates(std::move(candidates), max, speedtest, std::move(targets), table.value);
  co_return out;
}

}  // namespace quarlo::engine
