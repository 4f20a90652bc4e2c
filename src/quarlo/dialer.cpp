// The connections the engine opens.
#include <algorithm>

#include "func/interface.hpp"
#include "model/messages.hpp"
#include "quarlo/engine.hpp"
#include "quarlo/workers.hpp"

namespace quarlo::engine {

Dialer Dialer::forInterface(const std::string& iface, net::Console& console) {
  Dialer dialer;
  dialer.console_ = &console;
  if (iface.empty()) return dialer;
  auto address = func::GetIPFromInterface(iface);
  if (address) dialer.local_ = std::optional<asio::ip::address>(*address);
  else dialer.local_ = std::move(address).failure();
  return dialer;
}

asio::awaitable<Expected<net::Connection, net::ConnectFailure>> Dialer::connect(std::string ip, std::int64_t port,
                                                                                Clock::duration limit) const {
  if (!local_) {
    console_->line(msg::kNoInterfaceAddress);
    co_return Unexpected<net::ConnectFailure>{{local_.error(), false}};
  }
  auto connection = co_await net::connectTcp(std::move(ip), port, limit, *local_);
  co_return counted(std::move(connection));
}

asio::awaitable<Expected<net::Connection, net::ConnectFailure>> Dialer::connectUnbound(std::string ip,
                                                                                       std::int64_t port,
                                                                                       Clock::duration limit) const {
  auto connection = co_await net::connectTcp(std::move(ip), port, limit);
  co_return counted(std::move(connection));
}

Expected<net::Connection, net::ConnectFailure> Dialer::counted(Expected<net::Connection, net::ConnectFailure> c) const {
  if (!c && c.error().outOfDescriptors) ++*shortages_;
  return c;
}

std::size_t workerThreadsOf(const RunConfig& config) {
  return config.threads == 0 ? defaultWorkerThreads() : config.threads;
}

std::uint64_t descriptorsFor(const RunConfig& config) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(config.max, 1)) * kDescriptorsPerProbe +
         WorkerLoops::descriptorsFor(workerThreadsOf(config)) + kDescriptorReserve;
}

}  // namespace quarlo::engine
