#pragma once
// Subscriptions nobody renewed for a while are removed by the server itself: once at start, then
// every `interval`, on a thread of its own so that neither the event loop nor a request waits
// for it. Each statement removes a bounded batch, so a large sweep never holds a long lock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "server/store/store.hpp"

namespace quarlo::server {

class SubscriptionExpiry {
 public:
  using Log = std::function<void(std::string_view line)>;
  static constexpr std::size_t kBatch = 1000;

  // `store` must outlive this. `log` is called from the sweeping thread.
  SubscriptionExpiry(Store& store, std::chrono::days maxAge, std::chrono::milliseconds interval, Log log);
  ~SubscriptionExpiry();
  SubscriptionExpiry(const SubscriptionExpiry&) = delete;
  SubscriptionExpiry& operator=(const SubscriptionExpiry&) = delete;

  // Asks the thread to end after its current statement and waits up to `wait` for it. False when
  // a database call holds it longer (a stalled database): the caller must then end the process
  // without destroying the store.
  bool stop(std::chrono::milliseconds wait);

 private:
  void loop();
  void sweep();
  bool stopping();

  Store& store_;
  const std::chrono::days maxAge_;
  const std::chrono::milliseconds interval_;
  Log log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, ended_ = false;
  std::thread thread_;  // last: started once everything it reads is set
};

}  // namespace quarlo::server
