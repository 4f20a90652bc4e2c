#include "server/endpoints/lookup_limiter.hpp"

#include <algorithm>

namespace quarlo::server {

bool LookupLimiter::allowed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(client);
  if (it == counts_.end()) return true;
  if (now - it->second.since >= limits_.window) {
    counts_.erase(it);
    return true;
  }
  return it->second.misses < limits_.misses;
}

void LookupLimiter::missed(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(client);
  if (it != counts_.end() && now - it->second.since >= limits_.window) {
    counts_.erase(it);
    it = counts_.end();
  }
  if (it == counts_.end()) {
    if (counts_.size() >= limits_.clients) forgetExpired(now);
    it = counts_.emplace(client, Count{0, now}).first;
  }
  ++it->second.misses;
}

// Memory stays bounded however many addresses guess: expired counts go first, then the oldest.
void LookupLimiter::forgetExpired(Clock::time_point now) {
  std::erase_if(counts_, [&](const auto& entry) { return now - entry.second.since >= limits_.window; });
  while (counts_.size() >= limits_.clients) {
    const auto oldest = std::min_element(counts_.begin(), counts_.end(),
                                         [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    counts_.erase(oldest);
  }
}

}  // namespace quarlo::server
