#include "server/endpoints/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quarlo::server {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as bytes: IPv4 in the first four, IPv4-mapped IPv6 folded to IPv4.
bool addressBytes(std::string_view text, std::array<std::uint8_t, 16>& out, bool& v6) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  out = {};
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return false;
  v6 = true;
  if (std::memcmp(out.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memmove(out.data(), out.data() + 12, 4);
    std::memset(out.data() + 4, 0, 12);
    v6 = false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Expected<AddressRange> parseAddressRange(std::string_view text) {
  auto bad = [&] {
    return Expected<AddressRange>(fail("\"" + std::string(text) + "\" is not an address or ADDRESS/PREFIX"));
  };
  const auto slash = text.find('/');
  AddressRange range;
  if (!addressBytes(text.substr(0, slash), range.bytes, range.v6)) return bad();
  const int width = range.v6 ? 128 : 32;
  range.prefix = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return bad();
    int prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return bad();
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > width) return bad();
    range.prefix = prefix;
  }
  return range;
}

bool inAnyRange(const std::vector<AddressRange>& ranges, std::string_view address) {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  if (!addressBytes(address, bytes, v6)) return false;
  for (const auto& r : ranges) {
    if (r.v6 != v6) continue;
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (std::memcmp(r.bytes.data(), bytes.data(), static_cast<std::size_t>(whole)) != 0) continue;
    const auto mask = static_cast<std::uint8_t>(0xFF00 >> rest);
    if (rest == 0 || ((r.bytes[whole] ^ bytes[whole]) & mask) == 0) return true;
  }
  return false;
}

std::string addressBlock(std::string_view address, int prefix4, int prefix6) {
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  if (!addressBytes(address, bytes, v6)) return {};
  const int width = v6 ? 128 : 32;
  const int prefix = std::clamp(v6 ? prefix6 : prefix4, 0, width);
  for (int bit = prefix; bit < width; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  char out[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return std::string(out) + "/" + std::to_string(prefix);
}

Expected<std::string> clientAddress(std::string_view peer, std::string_view forwardedFor,
                                    const std::vector<AddressRange>& trustedProxies) {
  std::string_view chosen = peer;
  if (inAnyRange(trustedProxies, peer)) {
    const auto comma = forwardedFor.rfind(',');
    chosen = trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    if (chosen.empty())
      return fail("the request came through a trusted proxy that did not say whom for (X-Forwarded-For)");
  }
  // One spelling per address, and a mapped IPv4 address keyed as the IPv4 address itself.
  std::array<std::uint8_t, 16> bytes{};
  bool v6 = false;
  if (!addressBytes(chosen, bytes, v6))
    return fail("the client address \"" + std::string(chosen.substr(0, 64)) + "\" is not an IP address");
  char out[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return std::string(out);
}

}  // namespace quarlo::server
