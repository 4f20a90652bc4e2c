// The connections the engine opens from the -i interface.
#include "func/interface.hpp"
#include "model/messages.hpp"
#include "quarlo/engine.hpp"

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

asio::awaitable<Expected<net::Connection>> Dialer::connect(std::string ip, std::int64_t port,
                                                           Clock::duration limit) const {
  if (!local_) {
    console_->line(msg::kNoInterfaceAddress);
    co_return local_.failure();
  }
  co_return co_await net::connectTcp(std::move(ip), port, limit, *local_);
}

}  // namespace quarlo::engine
