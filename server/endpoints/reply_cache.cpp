#include "server/endpoints/reply_cache.hpp"

#include "server/metrics/metrics.hpp"

namespace quarlo::server {

std::shared_ptr<const std::string> ReplyCache::find(const std::string& key, std::int64_t version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->version != version) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->body;
}

void ReplyCache::erase(Order::iterator it) {
  cost_ -= cost(it->key, *it->body);
  index_.erase(it->key);
  order_.erase(it);
}

void ReplyCache::put(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) erase(it->second);
  const std::size_t need = cost(key, *body);
  if (need <= budget_ && maxEntries_ > 0) {
    while (!order_.empty() && (cost_ + need > budget_ || order_.size() >= maxEntries_)) erase(std::prev(order_.end()));
    order_.push_front(Entry{key, version, std::move(body)});
    index_.emplace(key, order_.begin());
    cost_ += need;
  }
  metrics().cacheSize(cost_, order_.size());
}

std::size_t ReplyCache::costBytes() const {
  std::lock_guard lock(mu_);
  return cost_;
}

std::size_t ReplyCache::entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace quarlo::server
