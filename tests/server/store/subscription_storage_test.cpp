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

TEST_P(SubscriptionStorageTest, ANetworkPastItsCapLosesItsLeastRecentlyRenewedRecord) {
  serveWith({.perNetwork = 3, .total = 100});
  struct Case {
    const char* network;
    std::string a, b, c, d;  // one network; a renews before d arrives
    std::string outsider;    // the next network over
  };
  const Case cases[] = {
      {"IPv4 /24", "198.18.7.1", "198.18.7.2", "198.18.7.3", "198.18.7.254", "198.18.8.1"},
      {"IPv6 /48", "2001:2:0:1::1", "2001:2:0:2::1", "2001:2:0:ffff::1", "2001:2:0:3::1", "2001:2:1::1"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.network);
    const std::string a = upload(t.a), b = upload(t.b), c = upload(t.c);
    EXPECT_EQ(upload(t.a, R"([{"Ip":"104.16.0.1","Port":443}])"), a);  // renewed: now the newest
    const std::string outsider = upload(t.outsider);
    const double replacedBefore = metricValue("quarlo_server_subscriptions_replaced_total");
    const std::string d = upload(t.d);
    EXPECT_EQ(metricValue("quarlo_server_subscriptions_replaced_total") - replacedBefore, 1);
    EXPECT_EQ(listStatus(b), 404) << "b was the least recently renewed";
    EXPECT_EQ(httpGet(url("/sub/" + a)).body, "104.16.0.1:443\n");
    for (const auto& kept : {c, d, outsider}) EXPECT_EQ(listStatus(kept), 200);
    // b comes back as a new record, with a new code, in place of the now oldest, c.
    EXPECT_NE(upload(t.b), b);
    EXPECT_EQ(listStatus(c), 404);
    EXPECT_EQ(listStatus(a), 200);
  }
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
  serveWith({.perNetwork = 1, .total = 2});
  const std::string a = upload("198.18.1.1"), b = upload("2001:2:0:1::1");
  const double refusedBefore = metricValue("quarlo_server_subscriptions_refused_total");
  for (const std::string newcomer : {"198.18.2.1", "2001:2:1::1"}) {
    const RawReply full = uploadAs(newcomer);
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find(R"("err":"subscription storage is full; try again later")"), std::string::npos)
        << full.body;
  }
  EXPECT_EQ(metricValue("quarlo_server_subscriptions_refused_total") - refusedBefore, 2);
  EXPECT_EQ(upload("198.18.1.1", R"([{"Ip":"104.16.0.3","Port":2053}])"), a);
  EXPECT_EQ(httpGet(url("/sub/" + a)).body, "104.16.0.3:2053\n");
  // A new record that replaces one of its own network does not grow the storage.
  const std::string neighbour = upload("198.18.1.2");
  EXPECT_NE(neighbour, a);
  EXPECT_EQ(listStatus(a), 404);
  EXPECT_EQ(listStatus(b), 200);
}

TEST_P(SubscriptionStorageTest, EveryUploadGetsACodeOfItsOwnWhenAsked) {
  serveWith({.perNetwork = 2, .total = 100}, /*perUpload*/ true);
  const std::string first = upload("198.18.3.1", R"([{"Ip":"104.16.0.1","Port":443}])");
  const std::string second = upload("198.18.3.1", R"([{"Ip":"104.16.0.2","Port":443}])");
  EXPECT_NE(first, second);
  EXPECT_EQ(httpGet(url("/sub/" + first)).body, "104.16.0.1:443\n");
  EXPECT_EQ(httpGet(url("/sub/" + second)).body, "104.16.0.2:443\n");
  // Still counted in the uploader's network.
  const std::string third = upload("198.18.3.77");
  EXPECT_EQ(listStatus(first), 404);
  EXPECT_EQ(listStatus(second), 200);
  EXPECT_EQ(listStatus(third), 200);
}

// A record stored (or renewed) `age` ago, directly in the store; its own network unless named.
std::string storeRecord(server::Store& store, const std::string& uploader, std::chrono::nanoseconds age,
                        const std::string& network = "", server::SubscriptionCaps caps = {}) {
  server::SubscriptionUpdate u;
  u.uploader = uploader;
  u.network = network.empty() ? uploader + "/32" : network;
  u.caps = caps;
  u.ip = uploader + ":443\n";
  u.newUuid = server::randomUuid();
  u.newSubLink = server::randomHex(24);
  u.nowNanos = server::nowNanos() - age.count();
  auto saved = store.saveSubscription(u);
  EXPECT_TRUE(saved && !saved->full) << (saved ? "full" : saved.error());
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

TEST_P(SubscriptionStorageTest, ALoweredCapBringsTheNetworkDownToItOnItsNextNewRecord) {
  const std::string net = "198.18.10.0/24";
  std::vector<std::string> codes;
  for (int i = 1; i <= 4; ++i)
    codes.push_back(storeRecord(*store_, "198.18.10." + std::to_string(i), std::chrono::minutes(10 - i), net));
  // Renewals leave the network as it is, even past the cap.
  EXPECT_EQ(storeRecord(*store_, "198.18.10.1", 0s, net, {.perNetwork = 2}), codes[0]);
  server::SubscriptionUpdate u{.uploader = "198.18.10.9",
                               .network = net,
                               .ip = "",
                               .nodes = "null",
                               .newUuid = server::randomUuid(),
                               .newSubLink = server::randomHex(24),
                               .nowNanos = server::nowNanos(),
                               .caps = {.perNetwork = 2}};
  auto saved = store_->saveSubscription(u);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->replaced, 3u);
  EXPECT_TRUE(stored(*store_, codes[0])) << "renewed last, kept";
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(stored(*store_, codes[i])) << i;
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
