// The wire records both programs exchange: what one side encodes, the other decodes unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "model/forms.hpp"
#include "net/json.hpp"

namespace quarlo::model {
namespace {

namespace json = net::json;

IpInfo candidate(std::string ip, std::int64_t port, std::string iata, std::int64_t asn, bool tls) {
  IpInfo c;
  c.Uuid = "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
  c.IP = std::move(ip);
  c.Port = port;
  c.SourcePort = 51234;
  c.IATA = std::move(iata);
  c.Tls = tls;
  c.Asn = asn;
  c.TcpDelay = 35'000'000;
  c.Speed = 2048;
  c.CreatedAt = net::timeFromUnix(1'700'000'000, 123'456'789);
  c.UpdatedAt = net::timeFromUnix(1'700'000'100);
  return c;
}

void expectSame(const IpInfo& a, const IpInfo& b) {
  EXPECT_EQ(a.Uuid, b.Uuid);
  EXPECT_EQ(a.IP, b.IP);
  EXPECT_EQ(a.Port, b.Port);
  EXPECT_EQ(a.SourcePort, b.SourcePort);
  EXPECT_EQ(a.IATA, b.IATA);
  EXPECT_EQ(a.Tls, b.Tls);
  EXPECT_EQ(a.Asn, b.Asn);
  EXPECT_EQ(a.TcpDelay, b.TcpDelay);
  EXPECT_EQ(a.Speed, b.Speed);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.UpdatedAt, b.UpdatedAt);
}

TEST(WireRecords, CandidateListRoundTrips) {
  const std::vector<IpInfo> lists[] = {
      {},
      {candidate("104.16.0.1", 443, "HKG", 13335, true)},
      // The widest values each field takes, an IPv6 address, and a second entry to keep the order.
      {candidate("2606:4700::6810:1", 65535, "LAX", 4294967295, false), candidate("104.16.0.2", 1, "AMS", 1, true)},
  };
  for (const auto& list : lists) {
    const std::string body = encodeCandidates(list);
    auto doc = json::parse(body);
    ASSERT_TRUE(doc) << doc.error();
    std::vector<IpInfo> back;
    ASSERT_TRUE(json::decodeArray(*doc, back, decodeIpInfo)) << body;
    ASSERT_EQ(back.size(), list.size()) << body;
    for (std::size_t i = 0; i < list.size(); ++i) expectSame(back[i], list[i]);
  }
}

TEST(WireRecords, SubscriptionReplyRoundTrips) {
  const SubInfo infos[] = {
      {"0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f", "104.16.0.1:443\n[2606:4700::1]:2053\n", std::string(48, 'a'),
       net::timeFromUnix(1'700'000'000, 5)},
      {"0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f", "", std::string(48, '0'),
       net::timeFromUnix(1'700'000'000)},  // no results
  };
  for (const auto& info : infos) {
    const std::string body = encodeSubInfo(info);
    auto doc = json::parse(body);
    ASSERT_TRUE(doc) << doc.error();
    SubInfo back;
    ASSERT_TRUE(decodeSubInfo(*doc, back)) << body;
    EXPECT_EQ(back.Uuid, info.Uuid);
    EXPECT_EQ(back.IP, info.IP);
    EXPECT_EQ(back.SubLink, info.SubLink);
    EXPECT_EQ(back.UpdatedAt, info.UpdatedAt);
  }
}

TEST(WireRecords, ErrorRepliesRoundTripInEachMember) {
  for (std::string_view member : {kErrorMember, kLocationsErrorMember, kVersionErrorMember}) {
    for (std::string_view text : {"no such endpoint", "", "quote \" backslash \\ line\nend", "数据库不可用"}) {
      const std::string body = encodeError(member, text);
      // Clients spot an error reply by its member's name anywhere in the body.
      EXPECT_NE(body.find(member), std::string::npos) << body;
      EXPECT_EQ(decodeError(body, member), std::optional<std::string>(text)) << body;
    }
  }
  // Read in another member, or not as an object, it is no error text.
  EXPECT_EQ(decodeError(encodeError(kErrorMember, "x"), kLocationsErrorMember), std::optional<std::string>(""));
  EXPECT_EQ(decodeError("[\"err\"]", kErrorMember), std::nullopt);
  EXPECT_EQ(decodeError("{\"err\":1}", kErrorMember), std::nullopt);
}

TEST(WireRecords, TheDefaultSpeedTargetIsALargeDownloadFromTheSpeedTestHost) {
  EXPECT_EQ(defaultSpeedTarget("speed.example.net"), "speed.example.net/__down?bytes=500000000");
}

}  // namespace
}  // namespace quarlo::model
