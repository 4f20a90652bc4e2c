#include "server/store/expiry.hpp"

#include <string>

#include "server/metrics/metrics.hpp"

namespace quarlo::server {

SubscriptionExpiry::SubscriptionExpiry(Store& store, std::chrono::days maxAge, std::chrono::milliseconds interval,
                                       Log log)
    : store_(store), maxAge_(maxAge), interval_(interval), log_(std::move(log)), thread_([this] { loop(); }) {}

SubscriptionExpiry::~SubscriptionExpiry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool SubscriptionExpiry::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, wait, [&] { return ended_; });
}

bool SubscriptionExpiry::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void SubscriptionExpiry::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    sweep();
    lock.lock();
    cv_.wait_for(lock, interval_, [&] { return stopping_; });
  }
  ended_ = true;
  cv_.notify_all();
}

void SubscriptionExpiry::sweep() {
  const std::int64_t cutoff = nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge_).count();
  std::size_t removed = 0;
  // Ends when a batch comes back short: at most one statement per kBatch stale records.
  while (!stopping()) {
    auto batch = store_.expireSubscriptions(cutoff, kBatch);
    if (!batch) {
      log_("quarlo-server: removing expired subscriptions failed (tried again in an interval): " + batch.error());
      break;
    }
    removed += *batch;
    metrics().subscriptionsExpired(*batch);
    if (*batch < kBatch) break;
  }
  if (removed > 0)
    log_("quarlo-server: removed " + std::to_string(removed) + " subscriptions not renewed for " +
         std::to_string(maxAge_.count()) + " days");
}

}  // namespace quarlo::server
