// The tool's own API client against the real server, over plain HTTP and TLS, on both backends:
// what the dialogue, the engine and the subscription step will see.
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include <algorithm>
#include <set>

#include "api/api.hpp"
#include "console.hpp"
#include "func/api_url.hpp"
#include "func/srv.hpp"
#include "model/forms.hpp"
#include "run.hpp"
#include "server/locations/locations.hpp"
#include "server_test.hpp"
#include "version/version.hpp"

namespace quarlo::test {
namespace {

class ClientTest : public ServerTest {
 protected:
  // The server as a deployment for this build would be configured: the build's client and
  // subscription tokens, TLS beside plain HTTP.
  void start(bool withClientToken = true) {
    RunningServer::Options options;
    options.config = defaultServiceConfig();
    options.config.subToken = server::sha256(settings::kSubToken);
    if (withClientToken) options.config.clientToken = server::sha256(settings::kClientToken);
    options.https = true;
    serve(std::move(options));
    select(false);
  }
  void select(bool tls) {
    const std::string base = tls ? server_->tlsBase() : server_->base();
    client_.emplace(func::Srv{"127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)), tls}, console_.console);
  }
  const api::Client& client() const { return *client_; }
  // Runs a call of the client and takes its outcome apart.
  template <class T>
  static Split<T> call(boost::asio::awaitable<Expected<T>> op) {
    return split(runAwaitable(std::move(op)));
  }

  CapturedConsole console_;

 private:
  std::optional<api::Client> client_;
};

TEST_P(ClientTest, CataloguesAndCandidateQueries) {
  start();
  const auto stored = realisticCandidates(300);
  import(stored);
  std::set<std::int64_t> asns, ports;
  std::set<std::string> codes;
  for (const auto& c : stored) asns.insert(c.Asn), ports.insert(c.Port), codes.insert(c.IATA);

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    select(tls);
    auto a = call(client().ASNInfo());
    ASSERT_FALSE(a.err) << *a.err;
    EXPECT_EQ(a.value, std::vector<std::int64_t>(asns.begin(), asns.end()));
    auto p = call(client().PortInfo());
    ASSERT_FALSE(p.err) << *p.err;
    EXPECT_EQ(p.value, std::vector<std::int64_t>(ports.begin(), ports.end()));
    auto i = call(client().IATAInfo());
    ASSERT_FALSE(i.err) << *i.err;
    EXPECT_EQ(i.value, std::vector<std::string>(codes.begin(), codes.end()));

    auto all = call(client().IPInfo("0", "0", "0"));
    ASSERT_FALSE(all.err) << *all.err;
    ASSERT_EQ(all.value.size(), stored.size());
    for (std::size_t k = 0; k < stored.size(); ++k) {
      EXPECT_EQ(all.value[k].IP, stored[k].IP);
      EXPECT_EQ(all.value[k].Port, stored[k].Port);
      EXPECT_EQ(all.value[k].Tls, stored[k].Tls);
    }
    const auto& pick = stored[7];
    auto some = call(client().IPInfo(std::to_string(pick.Asn), std::to_string(pick.Port), pick.IATA));
    ASSERT_FALSE(some.err) << *some.err;
    const auto expected = std::count_if(stored.begin(), stored.end(), [&](const model::IpInfo& c) {
      return c.Asn == pick.Asn && c.Port == pick.Port && c.IATA == pick.IATA;
    });
    EXPECT_EQ(static_cast<std::int64_t>(some.value.size()), expected);
  }
  // The server's own reason reaches the caller as the error text.
  auto bad = call(client().IPInfo("0", "0", "hkg"));
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err->find("IATA must be 0 or three capital letters"), std::string::npos) << *bad.err;
}

TEST_P(ClientTest, TargetsLocationsVersionAndTheRace) {
  start();
  // Nothing imported: the table compiled into the server.
  auto shipped = call(client().Locations());
  ASSERT_FALSE(shipped.err) << *shipped.err;
  EXPECT_EQ(shipped.value, *server::shippedLocations());
  ASSERT_TRUE(store_->putLocations(realisticLocations(), server::nowNanos()));
  server_->refreshCatalogue();
  auto table = call(client().Locations());
  ASSERT_FALSE(table.err) << *table.err;
  EXPECT_EQ(table.value, realisticLocations());
  const auto decoded = model::decodeLocations(table.value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("MTY").City, "Monterrey");

  auto speed = call(client().SpeedUrl());
  ASSERT_FALSE(speed.err) << *speed.err;
  EXPECT_EQ(speed.value, "speed.lab.test/__down?bytes=500000000");
  auto tcp = call(client().TcpUrl());
  ASSERT_FALSE(tcp.err) << *tcp.err;
  EXPECT_EQ(tcp.value, "speed.lab.test");

  auto check = call(version::CheckVersion(client()));
  ASSERT_FALSE(check.err) << *check.err;
  EXPECT_TRUE(check.value.upToDate);
  EXPECT_EQ(check.value.latest.String(), "0.1.12");

  // Both listeners answer the race's probe (browser User-Agent, no client token).
  const std::string tlsBase = server_->tlsBase();
  const func::Srv https{"127.0.0.1", std::stoi(tlsBase.substr(tlsBase.rfind(':') + 1)), true};
  std::vector<func::Srv> candidates{https};
  auto race = runAwaitable(func::CheckUrl(candidates, console_.console));
  EXPECT_EQ(race.URL, https);
}

TEST_P(ClientTest, SubscriptionUploadsRenewOneRecord) {
  start();
  model::Result a;
  a.Ip = "104.16.0.1";
  a.Port = 443;
  a.TLS = true;
  a.DataCenter = "HKG";
  a.Region = "Asia & Pacific";  // sent as \u0026
  a.City = "Hong Kong";
  a.TcpDuration = 35000000;
  a.DownloadSpeed = 2048.5;
  model::Result b = a;
  b.Ip = "2606:4700::1";
  b.Port = 2053;
  b.DownloadSpeed = 0;
  auto first = call(client().Sub({a, b}));
  ASSERT_FALSE(first.err) << *first.err;
  EXPECT_EQ(first.value.SubLink.size(), 48u);
  EXPECT_EQ(first.value.IP, "104.16.0.1:443\n[2606:4700::1]:2053\n");
  EXPECT_EQ(httpGet(server_->base() + "/sub/" + first.value.SubLink).body, first.value.IP);

  select(true);
  auto second = call(client().Sub({b}));
  ASSERT_FALSE(second.err) << *second.err;
  EXPECT_EQ(second.value.SubLink, first.value.SubLink);
  EXPECT_EQ(second.value.Uuid, first.value.Uuid);
  auto none = call(client().Sub({}));  // sent as null
  ASSERT_FALSE(none.err) << *none.err;
  EXPECT_EQ(none.value.IP, "");
  EXPECT_EQ(none.value.SubLink, first.value.SubLink);
}

TEST_P(ClientTest, AServerForAnotherBuildRefusesWithItsReason) {
  RunningServer::Options options;
  options.config = defaultServiceConfig();  // a different subscription token and client token
  options.config.clientToken = server::sha256("another-build");
  serve(std::move(options));
  select(false);
  auto up = call(client().Sub({}));
  ASSERT_TRUE(up.err);
  EXPECT_EQ(*up.err, "this server answers only quarlo clients");
  auto a = call(client().ASNInfo());
  ASSERT_TRUE(a.err);
  EXPECT_EQ(*a.err, "this server answers only quarlo clients");
  auto v = call(version::GetVersion(client()));
  ASSERT_TRUE(v.err);
  EXPECT_EQ(*v.err, "this server answers only quarlo clients");
}

INSTANTIATE_TEST_SUITE_P(Backends, ClientTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
