// Subscription storage that no one client can fill: records per network, in all, and their age.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/expiry.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;

class SubscriptionStorageTest : public ServerTest {
 protected:
  // Every upload comes through a trusted proxy on 127.0.0.1 that names the client, so a test can
  // play uploaders of any network, IPv6 included.
  void serveWith(server::SubscriptionCaps caps, bool perUpload = false) {
    RunningServer::Options options;
    options.config = defaultServiceConfig();
    options.config.trustedProxies = {*server::parseAddressRange("127.0.0.1")};
    options.config.subCaps = caps;
    options.config.subPerUpload = perUpload;
    serve(std::move(options));
  }

  RawReply uploadAs(const std::string& client, const std::string& body = "null") {
    return requestFrom("127.0.0.1", server_->port(), "POST", "/sub-" + std::string(kTestSubToken) + "/ip", body,
                       "X-Forwarded-For: " + client + "\r\n");
  }
  // The code of a successful upload.
  std::string codeOf(const RawReply& reply) {
    model::SubInfo info;
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto v = net::json::parse(reply.body);
    EXPECT_TRUE(v && model::decodeSubInfo(*v, info)) << reply.body;
    EXPECT_EQ(info.SubLink.size(), 48u);
    return info.SubLink;
  }
  std::string upload(const std::string& client, const std::string& body = "null") {
    return codeOf(uploadAs(client, body));
  }
  int listStatus(const std::string& code) { return httpGet(url("/sub/" + code)).status; }
};

// Caps small enough to reach: per IPv4 /24 and /16; per IPv6 /56, /48 and /32; in all.
server::SubscriptionCaps smallCaps(std::size_t v4s24, std::size_t v4s16, std::size_t v6s56, std::size_t v6s48,
                                   std::size_t v6s32, std::size_t total = 100) {
  return {.ipv4 = {{24, v4s24}, {16, v4s16}}, .ipv6 = {{56, v6s56}, {48, v6s48}, {32, v6s32}}, .total = total};
}

TEST_P(SubscriptionStorageTest, PastANetworksCapANewUploaderIsRefusedAndNoRecordRemoved) {
  serveWith(smallCaps(3, 5, 2, 3, 5));
  struct Step {
    const char* client;
    const char* fullNetwork;  // nullptr: stored
  };
  // Each network fills in turn, the inner ones first; every refusal names the network with no room.
  const Step steps[] = {
      {"198.18.7.1", nullptr},
      {"198.18.7.2", nullptr},
      {"198.18.7.3", nullptr},
      {"198.18.7.254", "198.18.7.0/24"},
      {"198.18.8.1", nullptr},
      {"198.18.9.1", nullptr},
      {"198.18.10.1", "198.18.0.0/16"},
      {"198.19.0.1", nullptr},
      {"2001:2:0:1::1", nullptr},
      {"2001:2:0:2::1", nullptr},
      {"2001:2:0:3::1", "2001:2::/56"},
      {"2001:2:0:100::1", nullptr},
      {"2001:2:0:200::1", "2001:2::/48"},
      {"2001:2:1::1", nullptr},
      {"2001:2:2::1", nullptr},
      {"2001:2:3::1", "2001:2::/32"},
      {"2001:3::1", nullptr},
  };
  std::vector<std::pair<std::string, std::string>> codes;  // client, code
  for (const auto& step : steps) {
    SCOPED_TRACE(step.client);
    const double refusedBefore = metricValue(R"(quarlo_server_subscriptions_refused_total{reason="network-full"})");
    const RawReply reply = uploadAs(step.client, R"([{"Ip":"104.16.0.1","Port":443}])");
    if (!step.fullNetwork) {
      codes.emplace_back(step.client, codeOf(reply));
      continue;
    }
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find(std::string(R"({"err":"the network )") + step.fullNetwork + " has its "),
              std::string::npos)
        << reply.body;
    EXPECT_EQ(metricValue(R"(quarlo_server_subscriptions_refused_total{reason="network-full"})") - refusedBefore, 1);
  }
  EXPECT_EQ(metricValue("quarlo_server_subscriptions_replaced_total"), 0);
  // Nobody lost a record, and renewing is never refused, a full network's included.
  for (const auto& [client, code] : codes) {
    EXPECT_EQ(listStatus(code), 200) << client;
    EXPECT_EQ(upload(client, R"([{"Ip":"104.16.0.2","Port":443}])"), code) << client;
  }
  // Room comes back as records expire.
  auto expired = store_->expireSubscriptions(server::nowNanos() + 1, 1000);
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ(*expired, codes.size());
  for (const char* client : {"198.18.7.254", "198.18.10.1", "2001:2:0:3::1", "2001:2:3::1"}) upload(client);
}

TEST_P(SubscriptionStorageTest, AnUploadOfHugeTextsIsStoredSmallAndAsReceived) {
  serveWith({});
  // Close to the largest body: one city of characters that JSON would escape for HTML, then a
  // city of the same characters within its bound.
  const std::string huge = R"([{"Ip":"104.16.0.1","Port":443,"City":")" + std::string(1000 * 1000, '<') + R"("}])";
  const std::string code = upload("198.18.11.1", huge);
  auto stored = store_->subscription(code);
  ASSERT_TRUE(stored && *stored) << (stored ? "none" : stored.error());
  EXPECT_LT((*stored)->nodes.size() + (*stored)->ip.size(), 512u);
  EXPECT_NE((*stored)->nodes.find(R"("City":"")"), std::string::npos) << (*stored)->nodes;

  const std::string small = R"([{"Ip":"104.16.0.1","Port":443,"City":")" + std::string(128, '<') + R"("}])";
  EXPECT_EQ(upload("198.18.11.1", small), code);
  stored = store_->subscription(code);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->nodes.find(R"("City":")" + std::string(128, '<') + "\""), std::string::npos)
      << "kept as received, not as \\u003c";
}

TEST_P(SubscriptionStorageTest, AnIpv6UploaderKeepsOneCodeAcrossItsSlash64) {
  serveWith({});
  const std::string code = upload("2001:2:0:5::1", R"([{"Ip":"104.16.0.1","Port":443}])");
  for (const std::string rotated : {"2001:2:0:5:a:b:c:d", "2001:2:0:5:ffff:ffff:ffff:ffff", "2001:2:0:5::1"})
    EXPECT_EQ(upload(rotated, R"([{"Ip":"104.16.0.2","Port":443}])"), code) << rotated;
  EXPECT_EQ(httpGet(url("/sub/" + code)).body, "104.16.0.2:443\n");
  // The household next door, and IPv4 neighbours, have records of their own.
  EXPECT_NE(upload("2001:2:0:6::1"), code);
  EXPECT_NE(upload("198.18.0.1"), upload("198.18.0.2"));
}

TEST_P(SubscriptionStorageTest, PastTheGlobalCapNewRecordsAreRefusedAndRenewalsGoOn) {
  serveWith(smallCaps(32, 1024, 8, 32, 1024, /*total*/ 2));
  const std::string a = upload("198.18.1.1"), b = upload("2001:2:0:1::1");
  const double refusedBefore = metricValue(R"(quarlo_server_subscriptions_refused_total{reason="storage-full"})");
  for (const std::string newcomer : {"198.18.2.1", "2001:2:1::1"}) {
    const RawReply full = uploadAs(newcomer);
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find(R"("err":"subscription storage is full; try again later")"), std::string::npos)
        << full.body;
  }
  EXPECT_EQ(metricValue(R"(quarlo_server_subscriptions_refused_total{reason="storage-full"})") - refusedBefore, 2);
  EXPECT_EQ(upload("198.18.1.1", R"([{"Ip":"104.16.0.3","Port":2053}])"), a);
  EXPECT_EQ(httpGet(url("/sub/" + a)).body, "104.16.0.3:2053\n");
  // A neighbour in the same network takes no one's place either.
  EXPECT_EQ(uploadAs("198.18.1.2").status, 503);
  EXPECT_EQ(listStatus(a), 200);
  EXPECT_EQ(listStatus(b), 200);
}

TEST_P(SubscriptionStorageTest, EveryUploadGetsACodeOfItsOwnWhenAsked) {
  serveWith(smallCaps(2, 1024, 2, 32, 1024), /*perUpload*/ true);
  struct Case {
    const char* family;
    std::string uploader, neighbour, stranger;  // one network of two records
  };
  const Case cases[] = {
      {"IPv4 /24", "198.18.3.1", "198.18.3.77", "198.18.3.99"},
      {"IPv6 /56, across the uploader's /64", "2001:2:0:5::1", "2001:2:0:6::1", "2001:2:0:7::1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.family);
    const std::string neighbours = upload(t.neighbour, R"([{"Ip":"104.16.0.9","Port":443}])");
    const std::string first = upload(t.uploader, R"([{"Ip":"104.16.0.1","Port":443}])");
    EXPECT_EQ(uploadAs(t.stranger).status, 503) << "the network is full, and the stranger has no record to spare";
    const double replacedBefore = metricValue("quarlo_server_subscriptions_replaced_total");
    const std::string second = upload(t.uploader, R"([{"Ip":"104.16.0.2","Port":443}])");
    const std::string third = upload(t.uploader, R"([{"Ip":"104.16.0.3","Port":443}])");
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    // Past the cap each upload takes its uploader's own oldest place, never the neighbour's.
    EXPECT_EQ(metricValue("quarlo_server_subscriptions_replaced_total") - replacedBefore, 2);
    EXPECT_EQ(listStatus(first), 404);
    EXPECT_EQ(listStatus(second), 404);
    EXPECT_EQ(httpGet(url("/sub/" + third)).body, "104.16.0.3:443\n");
    EXPECT_EQ(httpGet(url("/sub/" + neighbours)).body, "104.16.0.9:443\n");
  }
}

// A record stored (or renewed) `age` ago, directly in the store; its own network unless named.
server::SubscriptionUpdate recordOf(const std::string& uploader, std::chrono::nanoseconds age,
                                    const std::string& network, std::size_t networkCap) {
  server::SubscriptionUpdate u;
  u.uploader = uploader;
  u.client = uploader;
  u.networks = {{network.empty() ? uploader + "/32" : network, networkCap}};
  u.ip = uploader + ":443\n";
  u.nodes = "null";
  u.newUuid = server::randomUuid();
  u.newSubLink = server::randomHex(24);
  u.nowNanos = server::nowNanos() - age.count();
  return u;
}

std::string storeRecord(server::Store& store, const std::string& uploader, std::chrono::nanoseconds age,
                        const std::string& network = "", std::size_t networkCap = 32) {
  auto saved = store.saveSubscription(recordOf(uploader, age, network, networkCap));
  EXPECT_TRUE(saved && saved->refused == server::SavedSubscription::Refused::No) << (saved ? "refused" : saved.error());
  return saved ? saved->info.SubLink : "";
}

bool stored(server::Store& store, const std::string& code) {
  auto list = store.subscription(code);
  EXPECT_TRUE(list) << list.error();
  return list && list->has_value();
}

TEST_P(SubscriptionStorageTest, ExpiryRemovesOnlyRecordsNotRenewedInTime) {
  constexpr auto kDay = std::chrono::nanoseconds(24h);
  std::vector<std::string> stale, fresh;
  for (int i = 1; i <= 5; ++i) stale.push_back(storeRecord(*store_, "198.18.4." + std::to_string(i), 31 * kDay));
  fresh.push_back(storeRecord(*store_, "198.18.5.1", 29 * kDay));
  fresh.push_back(storeRecord(*store_, "198.18.5.2", 0 * kDay));
  // Stale once, renewed since.
  const std::string renewed = storeRecord(*store_, "198.18.5.3", 40 * kDay);
  EXPECT_EQ(storeRecord(*store_, "198.18.5.3", 1 * kDay), renewed);
  fresh.push_back(renewed);

  const std::int64_t cutoff = server::nowNanos() - (30 * kDay).count();
  std::vector<std::size_t> batches;
  for (int i = 0; i < 10; ++i) {
    auto removed = store_->expireSubscriptions(cutoff, 2);
    ASSERT_TRUE(removed) << removed.error();
    batches.push_back(*removed);
    if (*removed < 2) break;
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{2, 2, 1}));
  for (const auto& code : stale) EXPECT_FALSE(stored(*store_, code));
  for (const auto& code : fresh) EXPECT_TRUE(stored(*store_, code));
}

TEST_P(SubscriptionStorageTest, ALoweredCapRefusesNewRecordsAndAClientGivesUpOnlyItsOwn) {
  const std::string net = "198.18.10.0/24";
  std::vector<std::string> codes;
  for (int i = 1; i <= 4; ++i)
    codes.push_back(storeRecord(*store_, "198.18.10." + std::to_string(i), std::chrono::minutes(10 - i), net, 4));
  // Renewals leave the network as it is, even past the cap.
  EXPECT_EQ(storeRecord(*store_, "198.18.10.1", 0s, net, 2), codes[0]);
  auto newcomer = recordOf("198.18.10.9", 0s, net, 2);
  auto refused = store_->saveSubscription(newcomer);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->refused, server::SavedSubscription::Refused::NetworkFull);
  EXPECT_EQ(refused->fullNetwork.block, net);
  EXPECT_EQ(refused->fullNetwork.records, 2u);
  EXPECT_EQ(refused->replaced, 0u);
  for (const auto& code : codes) EXPECT_TRUE(stored(*store_, code));

  // A client with records of its own gives up as many of its oldest as the new one needs, and
  // none of anyone else's; one without enough of its own is refused and keeps them all.
  std::vector<std::string> own;
  for (int i = 0; i < 2; ++i) {
    auto u = recordOf("upload:" + std::to_string(i), std::chrono::minutes(30 - i), net, 8);
    u.client = "198.18.10.50";
    auto saved = store_->saveSubscription(u);
    ASSERT_TRUE(saved && saved->refused == server::SavedSubscription::Refused::No);
    own.push_back(saved->info.SubLink);
  }
  auto greedy = recordOf("upload:greedy", 0s, net, 5);  // the network holds 6: two must go
  greedy.client = "198.18.10.51";
  greedy.replaceOwnOldest = true;
  auto notEnough = store_->saveSubscription(greedy);
  ASSERT_TRUE(notEnough) << notEnough.error();
  EXPECT_EQ(notEnough->refused, server::SavedSubscription::Refused::NetworkFull);
  auto u = recordOf("upload:2", 0s, net, 5);
  u.client = "198.18.10.50";
  u.replaceOwnOldest = true;
  auto saved = store_->saveSubscription(u);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->refused, server::SavedSubscription::Refused::No);
  EXPECT_EQ(saved->replaced, 2u);
  for (const auto& code : own) EXPECT_FALSE(stored(*store_, code));
  for (const auto& code : codes) EXPECT_TRUE(stored(*store_, code));
  EXPECT_TRUE(stored(*store_, saved->info.SubLink));
}

TEST_P(SubscriptionStorageTest, TheServerSweepsAtStartAndStopsWhenAsked) {
  const std::string old = storeRecord(*store_, "198.18.6.1", std::chrono::nanoseconds(8 * 24h));
  const std::string recent = storeRecord(*store_, "198.18.6.2", std::chrono::nanoseconds(6 * 24h));
  const double expiredBefore = metricValue("quarlo_server_subscriptions_expired_total");
  std::mutex mu;
  std::vector<std::string> lines;
  server::SubscriptionExpiry expiry(*store_, std::chrono::days(7), 1h, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(expiry.stop(5s)) << "the sweeper ends at once between sweeps";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "quarlo-server: removed 1 subscriptions not renewed for 7 days");
  EXPECT_EQ(metricValue("quarlo_server_subscriptions_expired_total") - expiredBefore, 1);
  EXPECT_FALSE(stored(*store_, old));
  EXPECT_TRUE(stored(*store_, recent));
}

INSTANTIATE_TEST_SUITE_P(Backends, SubscriptionStorageTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

}  // namespace
}  // namespace quarlo::test
