#include "server/endpoints/lookup_limiter.hpp"

#include "server/endpoints/client_address.hpp"

namespace quarlo::server {

std::vector<LookupLimiter::Block> LookupLimiter::blocksOf(std::string_view address) const {
  std::string client = addressBlock(address, 32, 64);
  if (client.empty()) return {{std::string(address), limits_.misses}};  // no IP literal: keyed as it is
  if (client.find(':') == std::string::npos) return {{std::move(client), limits_.misses}};
  return {{std::move(client), limits_.misses}, {addressBlock(address, 32, 48), limits_.networkMisses}};
}

void LookupLimiter::forget(Clock::time_point now, std::size_t room) {
  while (!oldestFirst_.empty()) {
    const auto it = counts_.find(oldestFirst_.front());
    const bool expired = now - it->second.since >= limits_.window;
    if (!expired && counts_.size() + room <= limits_.counts) return;
    counts_.erase(it);
    oldestFirst_.pop_front();
  }
}

bool LookupLimiter::allowed(std::string_view address, Clock::time_point now) {
  const auto blocks = blocksOf(address);
  std::lock_guard lock(mu_);
  for (const Block& b : blocks) {
    const auto it = counts_.find(b.key);
    if (it != counts_.end() && now - it->second.since < limits_.window && it->second.misses >= b.bound) return false;
  }
  return true;
}

void LookupLimiter::missed(std::string_view address, Clock::time_point now) {
  const auto blocks = blocksOf(address);
  std::lock_guard lock(mu_);
  for (const Block& b : blocks) {
    auto it = counts_.find(b.key);
    if (it != counts_.end() && now - it->second.since >= limits_.window) {
      oldestFirst_.erase(it->second.age);
      counts_.erase(it);
      it = counts_.end();
    }
    if (it == counts_.end()) {
      forget(now, 1);
      oldestFirst_.push_back(b.key);
      it = counts_.emplace(b.key, Count{0, now, std::prev(oldestFirst_.end())}).first;
    }
    ++it->second.misses;
  }
}

std::size_t LookupLimiter::remembered() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace quarlo::server
