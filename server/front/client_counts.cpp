#include "server/front/client_counts.hpp"

#include <utility>

namespace quarlo::server {

ClientCounts::Share::Share(Share&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      places_(std::move(other.places_)),
      held_(std::exchange(other.held_, 0)),
      full_(std::move(other.full_)) {}

ClientCounts::Share::~Share() {
  if (owner_ == nullptr || held_ == 0) return;
  for (const Place& p : places_) {
    const auto it = owner_->held_.find(p.block);
    if (it == owner_->held_.end()) continue;
    it->second -= held_;
    if (it->second == 0) owner_->held_.erase(it);
  }
}

bool ClientCounts::Share::add(std::size_t amount) {
  for (const Place& p : places_) {
    if (owner_->holds(p.block) + amount > p.cap) {
      full_ = p.block;
      return false;
    }
  }
  for (const Place& p : places_) owner_->held_[p.block] += amount;
  held_ += amount;
  return true;
}

std::size_t ClientCounts::Share::fullHolds() const { return owner_ == nullptr ? 0 : owner_->holds(full_); }

ClientCounts::Share ClientCounts::share(std::string_view address) {
  std::vector<Share::Place> places;
  // The address itself, in one spelling (a mapped IPv4 address as IPv4); empty when it is none.
  const std::string whole = addressBlock(address, 32, 128);
  if (!whole.empty() && !inAnyRange(exempt_, address)) {
    const bool v6 = whole.find(':') != std::string::npos;
    for (const BlockCap& b : v6 ? v6_ : v4_) places.push_back({addressBlock(address, b.prefix, b.prefix), b.cap});
  }
  return Share(this, std::move(places));
}

std::size_t ClientCounts::holds(const std::string& block) const {
  const auto it = held_.find(block);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace quarlo::server
