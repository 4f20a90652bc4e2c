// Databases written by an earlier release are brought forward in place, keeping what they hold.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

// Runs statements on the database behind `url` with the backend's own client library.
Status execRaw(const std::string& url, const std::string& sql) {
  if (url.rfind("sqlite:", 0) == 0) {
    sqlite3* db = nullptr;
    std::string failure;
    if (sqlite3_open(url.substr(7).c_str(), &db) != SQLITE_OK) failure = sqlite3_errmsg(db);
    char* message = nullptr;
    if (failure.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      failure = message != nullptr ? message : "sqlite failed";
    sqlite3_free(message);
    sqlite3_close(db);
    return failure.empty() ? Status() : fail(failure);
  }
  PGconn* c = PQconnectdb(url.c_str());
  std::string failure;
  if (PQstatus(c) != CONNECTION_OK) {
    failure = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      failure = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return failure.empty() ? Status() : fail(failure);
}

class MigrationTest : public ServerTest {};

// Undoes every schema step after version 3 (the same SQL on both backends), so a test can lay out
// what an older release left behind and open it again.
const std::string kUndoAfterVersion3 =
    "DROP INDEX subscriptions_network; DROP INDEX subscriptions_updated;"
    "ALTER TABLE subscriptions DROP COLUMN network;"
    "ALTER TABLE subscriptions DROP COLUMN nodes;"
    "ALTER TABLE candidates DROP COLUMN missed_scans; DROP TABLE IF EXISTS scan_found;"
    "DROP TABLE IF EXISTS scan_addresses; DROP TABLE IF EXISTS scan_chunks; DROP TABLE IF EXISTS scans;";

TEST_P(MigrationTest, SubscriptionsOfTheSharedTokenRecordSurviveThePerUploaderSchema) {
  // The schema as the release before per-uploader subscriptions left it: subscriptions keyed by
  // the token's digest ("owner"), schema version 2, with a catalogue and a stored subscription.
  import({candidate("104.16.0.1", 443, "HKG", 13335)});
  store_.reset();
  const std::string legacyCode = std::string(24, 'a') + std::string(24, '7');
  ASSERT_TRUE(execRaw(db_->url(), kUndoAfterVersion3 +
                                      "ALTER TABLE subscriptions RENAME COLUMN uploader TO owner;"
                                      "UPDATE quarlo_schema SET version = 2;"
                                      "INSERT INTO subscriptions (uuid, owner, ip, sub_link, updated_at) VALUES "
                                      "('0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f', '" +
                                      server::hex(server::sha256(kTestSubToken)) + "', '104.16.0.1:443\n', '" +
                                      legacyCode + "', 1700000000000000000);"));

  auto reopened = server::openStore(db_->url(), 2);
  ASSERT_TRUE(reopened) << reopened.error();
  store_ = std::move(reopened.value());
  serve();
  EXPECT_EQ(httpGet(url("/sub/" + legacyCode)).body, "104.16.0.1:443\n");
  // Stored before the nodes' fields were kept: the other forms show the address and port alone.
  EXPECT_EQ(httpGet(url("/sub/" + legacyCode + "?format=json")).body,
            R"([{"Ip":"104.16.0.1","Port":443,"SourcePort":0,"TLS":false,"DataCenter":"","Region":"","Country":"",)"
            R"("City":"","TcpDuration":0,"DownloadSpeed":0}])");
  EXPECT_EQ(httpGet(url("/as")).body, "[13335]");

  // A new upload gets a record of its own and leaves the old one as it was.
  auto up = httpPost(uploadUrl(), R"([{"Ip":"172.64.0.1","Port":2053}])");
  auto v = net::json::parse(up.body);
  model::SubInfo info;
  ASSERT_TRUE(v && model::decodeSubInfo(*v, info)) << up.body;
  EXPECT_NE(info.SubLink, legacyCode);
  EXPECT_NE(info.Uuid, "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f");
  EXPECT_EQ(httpGet(url("/sub/" + info.SubLink)).body, "172.64.0.1:2053\n");
  EXPECT_EQ(httpGet(url("/sub/" + legacyCode)).body, "104.16.0.1:443\n");

  // Opening again finds nothing left to do.
  server_.reset();
  store_.reset();
  auto again = server::openStore(db_->url(), 1);
  ASSERT_TRUE(again) << again.error();
  auto legacy = again.value()->subscription(legacyCode);
  ASSERT_TRUE(legacy) << legacy.error();
  ASSERT_TRUE(legacy.value());
  EXPECT_EQ(legacy.value()->ip, "104.16.0.1:443\n");
}

TEST_P(MigrationTest, RecordsKeyedByAddressBeforeNetworksWereCountedKeepTheirCodes) {
  // Schema version 3: records keyed by the whole client address, IPv6 ones included.
  store_.reset();
  const std::string v4Code = std::string(47, '4') + "a", v6Code = std::string(47, '6') + "a";
  ASSERT_TRUE(
      execRaw(db_->url(), kUndoAfterVersion3 +
                              "UPDATE quarlo_schema SET version = 3;"
                              "INSERT INTO subscriptions (uuid, uploader, ip, sub_link, updated_at) VALUES "
                              "('1f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f', '198.18.0.1', '104.16.0.1:443\n', '" +
                              v4Code +
                              "', 1700000000000000000),"
                              "('2f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f', '2001:2:0:1::5', '104.16.0.2:443\n', '" +
                              v6Code + "', 1700000000000000000);"));
  auto reopened = server::openStore(db_->url(), 2);
  ASSERT_TRUE(reopened) << reopened.error();
  store_ = std::move(reopened.value());
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.config.trustedProxies = {*server::parseAddressRange("127.0.0.1")};
  options.config.subCaps.perNetwork = 1;
  serve(std::move(options));
  auto upload = [&](const std::string& client) {
    const auto r = requestFrom("127.0.0.1", server_->port(), "POST", "/sub-" + std::string(kTestSubToken) + "/ip",
                               "null", "X-Forwarded-For: " + client + "\r\n");
    model::SubInfo info;
    auto v = net::json::parse(r.body);
    EXPECT_TRUE(v && model::decodeSubInfo(*v, info)) << r.body;
    return info.SubLink;
  };
  // An IPv4 uploader is keyed as before: it renews its record, which now counts in its /24.
  EXPECT_EQ(upload("198.18.0.1"), v4Code);
  EXPECT_NE(upload("198.18.0.2"), v4Code);
  EXPECT_EQ(httpGet(url("/sub/" + v4Code)).status, 404) << "replaced within its network";
  // An IPv6 uploader is now keyed by its /64: the old record stays readable until it expires.
  EXPECT_NE(upload("2001:2:0:1::5"), v6Code);
  EXPECT_EQ(httpGet(url("/sub/" + v6Code)).body, "104.16.0.2:443\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
