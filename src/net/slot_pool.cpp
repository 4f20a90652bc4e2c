#include "net/slot_pool.hpp"

#include <utility>

#include "net/asio.hpp"

namespace quarlo::net {

SlotPool::SlotPool(boost::asio::any_io_executor executor, std::size_t slots) : held_(std::move(executor), slots) {}

boost::asio::awaitable<void> SlotPool::take() { co_await held_.async_send(boost::system::error_code{}, kTuple); }

void SlotPool::giveBack() {
  held_.try_receive([](boost::system::error_code) {});
}

HeldSlot& HeldSlot::operator=(HeldSlot&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void HeldSlot::release() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->giveBack();
}

}  // namespace quarlo::net
