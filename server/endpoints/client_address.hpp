#pragma once
// Who a request comes from: the peer of the connection, or, behind a reverse proxy the operator
// named as trusted, the address that proxy put last in X-Forwarded-For. Subscriptions are keyed
// by it, so an address a client could simply claim is never taken on trust.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::server {

// An address block: "203.0.113.0/24", "2001:db8::/32", or one address (a full-length prefix).
struct AddressRange {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  int prefix = 0;  // leading bits that must match
};

Expected<AddressRange> parseAddressRange(std::string_view text);

// `address`: an IP literal; an IPv4-mapped IPv6 address counts as the IPv4 address it maps.
bool inAnyRange(const std::vector<AddressRange>& ranges, std::string_view address);

// The canonical address a request comes from. `peer` is the connection's address;
// `forwardedFor` the X-Forwarded-For values, comma-joined in arrival order. Only when the peer is
// a trusted proxy is the last entry taken, the one that proxy appended; a trusted proxy that
// names no valid address is an error rather than a reason to key everyone by the proxy.
// The block of `prefix4` (IPv4) or `prefix6` (IPv6) leading bits that holds `address`, as
// "ADDRESS/PREFIX" with the host bits cleared; empty when `address` is not an IP literal. An
// IPv4-mapped IPv6 address counts as IPv4. Keys one household or one network: an IPv6 user's
// privacy addresses rotate inside one /64, and a /48 is what one site is usually given.
std::string addressBlock(std::string_view address, int prefix4, int prefix6);

Expected<std::string> clientAddress(std::string_view peer, std::string_view forwardedFor,
                                    const std::vector<AddressRange>& trustedProxies);

}  // namespace quarlo::server
