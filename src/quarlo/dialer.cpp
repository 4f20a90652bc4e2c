// The connections the engine opens.
#include "quarlo/dialer.hpp"

#include <algorithm>

#include "func/interface.hpp"
#include "model/messages.hpp"
#include "quarlo/workers.hpp"

namespace quarlo::engine {

namespace {

bool fromInterface(Link link) { return link == Link::Trace || link == Link::Download; }

}  // namespace

Dialer Dialer::forInterface(const std::string& iface, net::Console& console) {
  Dialer dialer;
  dialer.console_ = &console;
  if (iface.empty()) return dialer;
  auto address = func::GetIPFromInterface(iface);
  if (address) dialer.local_ = std::optional<asio::ip::address>(*address);
  else dialer.local_ = std::move(address).failure();
  return dialer;
}

asio::awaitable<Expected<net::Connection, net::ConnectFailure>> Dialer::connect(Link link, std::string ip,
                                                                                std::int64_t port,
                                                                                Clock::duration limit) const {
  std::optional<asio::ip::address> local;
  if (fromInterface(link)) {
    if (!local_) {
      console_->line(msg::kNoInterfaceAddress);
      co_return Unexpected<net::ConnectFailure>{{local_.error(), false, true}};
    }
    local = *local_;
  }
  auto connection = co_await net::connectTcp(std::move(ip), port, limit, local);
  if (!connection && connection.error().outOfDescriptors) ++*shortages_;
  co_return connection;
}

DescriptorBudget descriptorBudget(const RunConfig& config) {
  return {WorkerLoops::descriptorsFor(workerThreadsOf(config)) + kDescriptorReserve};
}

std::uint64_t descriptorsFor(const RunConfig& config) {
  return descriptorBudget(config).neededFor(static_cast<std::uint64_t>(std::max<std::int64_t>(config.max, 1)));
}

std::uint64_t descriptorsOnOneLoop(const RunConfig& config) {
  RunConfig oneLoop = config;
  oneLoop.threads = 1;
  return descriptorsFor(oneLoop);
}

}  // namespace quarlo::engine
