#pragma once
// The two storage backends behind openStore.
#include "server/store/store.hpp"

namespace quarlo::server {

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::size_t connections);
Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t connections,
                                                   const DatabaseLimits& limits);

// What storing a new subscription takes, in a network holding `inNetwork` of `total` records:
// how many of the network's least recently renewed records to remove first, or refusal. A
// replacement does not grow the storage, so it is allowed even when the storage is full.
struct NewSubscriptionPlan {
  bool full = false;
  std::size_t replace = 0;
};
NewSubscriptionPlan planNewSubscription(std::size_t inNetwork, std::size_t total, const SubscriptionCaps& caps);

}  // namespace quarlo::server
