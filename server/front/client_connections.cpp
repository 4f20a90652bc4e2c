#include "server/front/client_connections.hpp"

namespace quarlo::server {

ClientConnections::Slot::~Slot() {
  if (owner_ == nullptr || key_.empty()) return;
  const auto it = owner_->open_.find(key_);
  if (it != owner_->open_.end() && --it->second == 0) owner_->open_.erase(it);
}

std::string ClientConnections::keyOf(std::string_view address) const {
  if (inAnyRange(exempt_, address)) return {};
  return addressBlock(address, 32, 64);
}

std::optional<ClientConnections::Slot> ClientConnections::admit(const std::string& key) {
  if (!key.empty()) {
    std::size_t& held = open_[key];
    if (held >= cap_) {
      if (held == 0) open_.erase(key);
      return std::nullopt;
    }
    ++held;
  }
  return Slot(this, key);
}

std::size_t ClientConnections::open(const std::string& key) const {
  const auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second;
}

}  // namespace quarlo::server
