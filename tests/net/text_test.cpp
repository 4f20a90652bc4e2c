// Small text formats of the platform layer: durations, host-and-port, URLs, RFC 3339 times.
#include <gtest/gtest.h>

#include "net/duration.hpp"
#include "net/hostport.hpp"
#include "net/time.hpp"
#include "net/url.hpp"

using namespace quarlo::net;

TEST(Duration, CompactText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {3000, "3µs"},
      {1500, "1.5µs"},
      {812419000, "812.419ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1503912347, "1.503912347s"},
      {62500000000, "1m2.5s"},
      {60000000000, "1m0s"},
      {7200000000000, "2h0m0s"},
      {3723000000001, "1h2m3.000000001s"},
      {-1500000, "-1.5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(formatDuration(ns), text) << ns;
}

TEST(HostPort, BracketsOnlyForColons) {
  EXPECT_EQ(joinHostPort("198.18.0.1", 443), "198.18.0.1:443");
  EXPECT_EQ(joinHostPort("2001:2::1", 8443), "[2001:2::1]:8443");
  EXPECT_EQ(joinHostPort("::1", 0), "[::1]:0");
  EXPECT_EQ(joinHostPort("edge.test", -1), "edge.test:-1");
}

TEST(Url, Parses) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* authority;
    const char* target;
    bool tls;
  };
  const Case cases[] = {
      {"https://api.test:443/ping", "api.test", 443, "api.test:443", "/ping", true},
      {"http://api.test:2052/ip?ASN=0&Port=0&IATA=0", "api.test", 2052, "api.test:2052", "/ip?ASN=0&Port=0&IATA=0",
       false},
      {"https://speed.test/__down?bytes=5", "speed.test", 443, "speed.test", "/__down?bytes=5", true},
      {"http://port.test", "port.test", 80, "port.test", "/", false},
      {"wss://port.test/ws", "port.test", 443, "port.test", "/ws", true},
      {"http://[2001:2::1]:80/x", "2001:2::1", 80, "[2001:2::1]:80", "/x", false},
      {"HTTPS://1.1.1.1/dns-query", "1.1.1.1", 443, "1.1.1.1", "/dns-query", true},
      {"http://h.test?q=1", "h.test", 80, "h.test", "/?q=1", false},
  };
  for (const auto& c : cases) {
    auto parsed = parseUrl(c.text);
    ASSERT_TRUE(parsed) << c.text;
    const Url& u = *parsed;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.authority, c.authority);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.tls, c.tls);
  }
}

TEST(Url, RefusesWhatCannotBeRequested) {
  for (const char* text :
       {"", "api.test/ping", "ftp://a.test/", "https://", "https://:443/", "http://a b.test/", "http://a.test:99999/",
        "http://a.test:8x/", "http://::1:80/ping", "http://[::1/", "http://u@a.test/", "https://a.test/\n"}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

TEST(Rfc3339, ParseAndFormat) {
  auto t = parseRfc3339("2024-05-01T12:30:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unixSeconds, 1714566600);
  EXPECT_EQ(formatRfc3339(*t), "2024-05-01T12:30:00Z");
  auto z = parseRfc3339("2024-05-01T20:30:00.123450+08:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->unixSeconds, 1714566600);
  EXPECT_EQ(z->nanos, 123450000);
  EXPECT_EQ(formatRfc3339(*z), "2024-05-01T20:30:00.12345+08:00");
  EXPECT_EQ(formatRfc3339(*parseRfc3339("1969-12-31T23:59:59-00:30")), "1969-12-31T23:59:59-00:30");
  EXPECT_TRUE(parseRfc3339("2024-02-29T00:00:00Z"));
  // A fraction may be longer than nanoseconds: it is read whole and kept to the nanosecond.
  auto fine = parseRfc3339("2024-05-01T12:30:00.123456789987654321Z");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->nanos, 123456789);
  EXPECT_EQ(formatRfc3339(*fine), "2024-05-01T12:30:00.123456789Z");
  for (const char* bad : {"2024-05-01", "2024-05-01T12:30:00", "2024-05-01 12:30:00Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:30:00.Z",
                          "2024-05-01T12:30:60Z", "2024-05-01T12:30:00.1234567890x+08:00", "2024-05-01T12:30:00+0800",
                          "2024-05-01T12:30:00Zx", "1714566600", ""}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}
