#pragma once
// A counting limit for the tasks of one event loop: take() waits while every slot is in use.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <cstddef>

namespace quarlo::net {

class SlotPool {
 public:
  SlotPool(boost::asio::any_io_executor executor, std::size_t slots);
  boost::asio::awaitable<void> take();
  void giveBack();

 private:
  // A slot in use is one value sitting in the channel's buffer.
  boost::asio::experimental::channel<void(boost::system::error_code)> held_;
};

// A slot someone took, handed on to whoever knows when it is no longer needed: it goes back to
// its pool on release() or, at the latest, when the holder is destroyed. Empty: holds nothing.
class HeldSlot {
 public:
  HeldSlot() = default;
  explicit HeldSlot(SlotPool& pool) : pool_(&pool) {}
  HeldSlot(HeldSlot&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
  HeldSlot& operator=(HeldSlot&& other) noexcept;
  ~HeldSlot() { release(); }

  void release();

 private:
  SlotPool* pool_ = nullptr;
};

}  // namespace quarlo::net
