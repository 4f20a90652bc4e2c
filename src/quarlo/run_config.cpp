#include "quarlo/run_config.hpp"

#include "net/number.hpp"
#include "quarlo/workers.hpp"

namespace quarlo::engine {

std::size_t workerThreads(const char* setting) {
  if (setting == nullptr) return 0;
  const auto n = net::parseInt64(setting, net::IntForm::Decimal);
  return n && *n >= 1 && *n <= kMaxWorkerThreads ? static_cast<std::size_t>(*n) : 0;
}

RunConfig runConfig(const model::Options& o) {
  RunConfig config;
  config.max = o.max;
  config.speedtest = o.speedtest;
  config.url = o.url;
  config.tcpurl = o.tcpurl;
  config.iface = o.iface;
  config.rules.requireWebSocket = o.ws;
  config.explain = o.explain;
  config.pings = o.pings;
  config.rules.maxLoss = o.maxLoss;
  config.budget = o.budgetBytes;
  if (!o.list.empty() && o.iata != "0") config.rules.dataCenter = o.iata;
  return config;
}

std::size_t workerThreadsOf(const RunConfig& config) {
  return config.threads == 0 ? defaultWorkerThreads() : config.threads;
}

}  // namespace quarlo::engine
