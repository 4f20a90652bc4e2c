#pragma once
// What each client holds at once (connections, bytes of request bodies), capped by nested
// networks: a client's own address block, then the larger blocks around it. One client cannot
// hold every slot of the server, nor can one customer's block by spreading over its addresses:
// an IPv6 household's privacy addresses all lie in one /64, a customer is often given a /56 or a
// /48, and an IPv4 host's neighbours share its /24. A reverse proxy named as trusted is not
// counted at all, since every user behind it arrives from its address. Event loop only.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/endpoints/client_address.hpp"

namespace quarlo::server {

// The most the block of `prefix` leading bits around a client may hold.
struct BlockCap {
  int prefix = 0;
  std::size_t cap = 0;
};

class ClientCounts {
 public:
  // `v4` and `v6`: the blocks counted for each family, the client's own first.
  ClientCounts(std::vector<BlockCap> v4, std::vector<BlockCap> v6, std::vector<AddressRange> exempt)
      : v4_(std::move(v4)), v6_(std::move(v6)), exempt_(std::move(exempt)) {}
  ClientCounts(const ClientCounts&) = delete;
  ClientCounts& operator=(const ClientCounts&) = delete;

  // What one connection (or one body) holds in each block of its client, given back when it goes.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    ~Share();
    // Adds `amount` in every block; false, with nothing added, when that would take one past its
    // cap (fullBlock() then names it).
    bool add(std::size_t amount);
    // "ADDRESS/PREFIX" of the block that refused the last add; empty before any refusal.
    const std::string& fullBlock() const { return full_; }
    // What the block that refused holds.
    std::size_t fullHolds() const;

   private:
    friend class ClientCounts;
    struct Place {
      std::string block;
      std::size_t cap;
    };
    Share(ClientCounts* owner, std::vector<Place> places) : owner_(owner), places_(std::move(places)) {}
    ClientCounts* owner_;
    std::vector<Place> places_;
    std::size_t held_ = 0;
    std::string full_;
  };

  // An empty share for `address` (an IP literal). An exempt address or anything that is no IP
  // literal counts in no block, so every add succeeds.
  Share share(std::string_view address);
  // What the block "ADDRESS/PREFIX" holds.
  std::size_t holds(const std::string& block) const;

 private:
  std::vector<BlockCap> v4_, v6_;
  std::vector<AddressRange> exempt_;
  std::unordered_map<std::string, std::size_t> held_;
};

}  // namespace quarlo::server
