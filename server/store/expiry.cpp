#include "server/store/expiry.hpp"

#include <string>

#include "server/metrics/metrics.hpp"

namespace quarlo::server {

SubscriptionExpiry::SubscriptionExpiry(Store& store, std::chrono::days maxAge, std::chrono::milliseconds interval,
                                       Log log)
    : store_(store),
      maxAge_(maxAge),
      log_(std::move(log)),
      thread_([this] { sweep(); }, std::make_unique<PolledChanges>(), interval) {}

void SubscriptionExpiry::sweep() {
  const std::int64_t cutoff = nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge_).count();
  std::size_t removed = 0;
  // Ends when a batch comes back short: at most one statement per kBatch stale records.
  while (!thread_.stopping()) {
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
