#pragma once
// Subscriptions nobody renewed for a while are removed by the server itself: once at start, then
// every `interval`, on a thread of its own so that neither the event loop nor a request waits
// for it. Each statement removes a bounded batch, so a large sweep never holds a long lock.
#include <chrono>
#include <functional>
#include <string_view>

#include "server/store/repeating.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

class SubscriptionExpiry {
 public:
  using Log = std::function<void(std::string_view line)>;
  static constexpr std::size_t kBatch = 1000;

  // `store` must outlive this. `log` is called from the sweeping thread.
  SubscriptionExpiry(Store& store, std::chrono::days maxAge, std::chrono::milliseconds interval, Log log);

  // Asks the thread to end after its current statement and waits up to `wait` for it. False when
  // a database call holds it longer (a stalled database): the caller must then end the process
  // without destroying the store.
  bool stop(std::chrono::milliseconds wait) { return thread_.stop(wait); }

 private:
  void sweep();

  Store& store_;
  const std::chrono::days maxAge_;
  Log log_;
  Repeating thread_;  // last: started once everything it reads is set
};

}  // namespace quarlo::server
