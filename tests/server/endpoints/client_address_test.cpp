// Whose address a request is counted against: the peer, or what a trusted proxy forwards.
#include <gtest/gtest.h>

#include "server/endpoints/client_address.hpp"

namespace quarlo::server {
namespace {

TEST(ClientAddress, ThePeerUnlessItIsATrustedProxy) {
  std::vector<AddressRange> trusted;
  for (const char* text : {"10.0.0.0/8", "2001:db8:1::/48", "192.0.2.7"}) {
    auto r = parseAddressRange(text);
    ASSERT_TRUE(r) << r.error();
    trusted.push_back(r.value());
  }
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* expect;  // nullptr: refused
  };
  const Case cases[] = {
      {"198.51.100.1", "", "198.51.100.1"},
      {"198.51.100.1", "203.0.113.9", "198.51.100.1"},  // not a trusted proxy: its claim is ignored
      {"10.1.2.3", "203.0.113.9", "203.0.113.9"},
      {"10.1.2.3", "198.51.100.66, 203.0.113.9", "203.0.113.9"},  // only the proxy's own entry counts
      {"10.1.2.3", "203.0.113.9 ,  2001:DB8:0:0::5 ", "2001:db8::5"},
      {"::ffff:10.1.2.3", "203.0.113.9", "203.0.113.9"},  // a mapped IPv4 peer is that IPv4 peer
      {"::ffff:198.51.100.1", "", "198.51.100.1"},
      {"2001:db8:1:ffff::1", "203.0.113.9", "203.0.113.9"},
      {"2001:db8:2::1", "203.0.113.9", "2001:db8:2::1"},
      {"192.0.2.7", "203.0.113.9", "203.0.113.9"},
      {"192.0.2.8", "203.0.113.9", "192.0.2.8"},
      {"10.1.2.3", "", nullptr},
      {"10.1.2.3", "203.0.113.9,", nullptr},
      {"10.1.2.3", "unknown", nullptr},
      {"10.1.2.3", "203.0.113.9:4711", nullptr},
      {"10.1.2.3", "_hidden", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor);
    auto got = clientAddress(c.peer, c.forwardedFor, trusted);
    if (c.expect == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), c.expect);
    }
  }
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "example.com/8", "10.0.0.0/-1"})
    EXPECT_FALSE(parseAddressRange(bad)) << bad;
  // Prefix edges: a /0 holds every address of its family and no other; bits past a byte matter.
  auto all4 = *parseAddressRange("0.0.0.0/0");
  EXPECT_TRUE(inAnyRange({all4}, "255.255.255.255"));
  EXPECT_FALSE(inAnyRange({all4}, "::1"));
  auto odd = *parseAddressRange("10.0.0.128/25");
  EXPECT_TRUE(inAnyRange({odd}, "10.0.0.255"));
  EXPECT_FALSE(inAnyRange({odd}, "10.0.0.127"));
}

TEST(ClientAddress, BlocksKeyAHouseholdOrANetwork) {
  struct Case {
    const char* address;
    int prefix4, prefix6;
    const char* expect;
  } cases[] = {
      {"203.0.113.77", 32, 64, "203.0.113.77/32"},
      {"203.0.113.77", 24, 48, "203.0.113.0/24"},
      {"::ffff:203.0.113.77", 24, 48, "203.0.113.0/24"},  // a mapped IPv4 address is IPv4
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 32, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 61, "2001:db8:1::/61"},  // bits inside a byte
      {"2001:db8:1:f:0:0:0:1", 24, 61, "2001:db8:1:8::/61"},
      {"not an address", 24, 48, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressBlock(c.address, c.prefix4, c.prefix6), c.expect) << c.address;
}

}  // namespace
}  // namespace quarlo::server
