#pragma once
// Connections open at once per client, so one client cannot hold every slot of the server. A
// client is an IPv4 address or an IPv6 /64: an IPv6 household's privacy addresses all lie in one
// /64, and any host there may use as many of them as it likes. A reverse proxy named as trusted
// is not counted at all, since every user behind it arrives from its address. Event loop only.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/endpoints/client_address.hpp"

namespace quarlo::server {

class ClientConnections {
 public:
  ClientConnections(std::size_t cap, std::vector<AddressRange> exempt) : cap_(cap), exempt_(std::move(exempt)) {}

  // One connection's place in its client's count, given back when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ClientConnections;
    Slot(ClientConnections* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ClientConnections* owner_;
    std::string key_;
  };

  // The client `address` (an IP literal) counts as, "ADDRESS/PREFIX"; empty when it is exempt or
  // no IP literal, and then not counted.
  std::string keyOf(std::string_view address) const;
  // A slot for one more connection of the client `key`; none when it holds the cap already.
  std::optional<Slot> admit(const std::string& key);
  // Connections the client `key` holds.
  std::size_t open(const std::string& key) const;

 private:
  std::size_t cap_;
  std::vector<AddressRange> exempt_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace quarlo::server
