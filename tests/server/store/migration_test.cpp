// Databases written by an earlier release are brought forward in place, keeping what they hold.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "server/store/migrations.hpp"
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

// The first column of every row `sql` selects on the database behind `url`, one row a line.
Expected<std::string> queryRaw(const std::string& url, const std::string& sql) {
  std::string out, failure;
  if (url.rfind("sqlite:", 0) == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(url.substr(7).c_str(), &db) != SQLITE_OK) failure = sqlite3_errmsg(db);
    auto collect = [](void* into, int, char** values, char**) {
      *static_cast<std::string*>(into) += std::string(values[0] != nullptr ? values[0] : "NULL") + "\n";
      return 0;
    };
    char* message = nullptr;
    if (failure.empty() && sqlite3_exec(db, sql.c_str(), collect, &out, &message) != SQLITE_OK)
      failure = message != nullptr ? message : "sqlite failed";
    sqlite3_free(message);
    sqlite3_close(db);
  } else {
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      failure = PQerrorMessage(c);
    } else {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) != PGRES_TUPLES_OK) failure = PQresultErrorMessage(r);
      else
        for (int i = 0; i < PQntuples(r); ++i) out += std::string(PQgetvalue(r, i, 0)) + "\n";
      PQclear(r);
    }
    PQfinish(c);
  }
  if (!failure.empty()) return fail(failure);
  return out;
}

// Every table, column, index and constraint of the database, one a line in a fixed order, with
// runs of white space made one space.
Expected<std::string> schemaOf(const std::string& url) {
  const bool sqlite = url.rfind("sqlite:", 0) == 0;
  auto dump =
      queryRaw(url, sqlite ? "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                             "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"
                           : "SELECT line FROM ("
                             " SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' '"
                             "  || coalesce(character_maximum_length::text, '') || ' ' || is_nullable || ' '"
                             "  || coalesce(column_default, '') || ' ' || is_identity AS line"
                             "  FROM information_schema.columns WHERE table_schema = 'public'"
                             " UNION ALL SELECT 'index ' || indexdef FROM pg_indexes WHERE schemaname = 'public'"
                             " UNION ALL SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' ' ||"
                             "  pg_get_constraintdef(oid) FROM pg_constraint"
                             "  WHERE connamespace = 'public'::regnamespace) AS s ORDER BY line");
  if (!dump) return dump;
  std::string out;
  for (char c : dump.value())
    if (!std::isspace(static_cast<unsigned char>(c)) || c == '\n') out += c;
    else if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
  return out;
}

// The schema steps as the released builds ran them on this backend (tests/server/store/deployed).
std::vector<std::string> deployedSteps(Backend backend) {
  const auto file = std::filesystem::path(QUARLO_DEPLOYED_SCHEMA_DIR) /
                    (backend == Backend::Sqlite ? "sqlite.sql" : "postgresql.sql");
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-- step ", 0) == 0) steps.emplace_back();
    else if (!steps.empty()) steps.back() += line + "\n";
  }
  return steps;
}

// A database as a released build left it at schema `version`: its steps, its version row, and a
// candidate once the table exists.
Status buildDeployed(const std::string& url, const std::vector<std::string>& steps, std::size_t version) {
  std::string sql = "CREATE TABLE quarlo_schema (version INTEGER NOT NULL);";
  for (std::size_t i = 0; i < version; ++i) sql += steps[i];
  sql += "INSERT INTO quarlo_schema (version) VALUES (" + std::to_string(version) + ");";
  if (version >= 1)
    sql +=
        "INSERT INTO candidates (uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, "
        "updated_at) VALUES ('5e1d8c2a-0f3b-4c6d-9e7a-1b2c3d4e5f60', '104.16.9.9', 443, 0, 'HKG', true, 13335, 0, 0, "
        "1700000000000000000, 1700000000000000000);";
  return execRaw(url, sql);
}

class DeployedSchemaTest : public testing::TestWithParam<Backend> {};

TEST_P(DeployedSchemaTest, ADatabaseOfEveryReleasedVersionOpensWithNoStepRunAgainOrSkipped) {
  const auto steps = deployedSteps(GetParam());
  ASSERT_EQ(steps.size(), 7u) << "every step a released build ran";
  // What this build makes of an empty database: the schema every database must end with, the
  // released steps included exactly as they ran.
  TestDatabase reference(GetParam());
  if (!reference.skip().empty()) GTEST_SKIP() << reference.skip();
  ASSERT_TRUE(server::openStore(reference.url(), 1));
  const auto expected = schemaOf(reference.url());
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_NE(expected.value().find("missed_scans"), std::string::npos) << expected.value();

  for (std::size_t version = 0; version <= steps.size(); ++version) {
    SCOPED_TRACE("released at schema version " + std::to_string(version));
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.skip().empty()) << db.skip();
    ASSERT_TRUE(buildDeployed(db.url(), steps, version));
    // A step run again fails here (its table or column is there already) and the open with it.
    auto opened = server::openStore(db.url(), 1);
    ASSERT_TRUE(opened) << opened.error();
    const auto recorded = queryRaw(db.url(), "SELECT version FROM quarlo_schema");
    ASSERT_TRUE(recorded) << recorded.error();
    const auto known =
        server::migrations(GetParam() == Backend::Sqlite ? server::Dialect::Sqlite : server::Dialect::Postgres);
    EXPECT_EQ(recorded.value(), std::to_string(known.size()) + "\n");
    // A step skipped leaves its table, column or index missing.
    const auto schema = schemaOf(db.url());
    ASSERT_TRUE(schema) << schema.error();
    EXPECT_EQ(schema.value(), expected.value());
    auto read = opened.value()->readCatalogue();
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->candidates.size(), version >= 1 ? 1u : 0u);
    if (version >= 1) {
      EXPECT_EQ(read->candidates[0].IP, "104.16.9.9");
    }
    // And it works at once: an import moves the version the new steps created.
    model::IpInfo c;
    c.Uuid = "6e1d8c2a-0f3b-4c6d-9e7a-1b2c3d4e5f61", c.IP = "104.16.9.10", c.Port = 443, c.IATA = "NRT", c.Asn = 13335;
    const auto imported = opened.value()->importCandidates({c}, false, server::nowNanos());
    ASSERT_TRUE(imported) << imported.error();
    const auto moved = opened.value()->catalogueVersion();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved.value(), read->version + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DeployedSchemaTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

class MigrationTest : public ServerTest {};

// Undoes every schema step after version 3 (the same SQL on both backends), so a test can lay out
// what an older release left behind and open it again.
const std::string kUndoAfterVersion3 =
    "DROP TABLE subscription_networks; DROP INDEX subscriptions_client; DROP INDEX subscriptions_updated;"
    "ALTER TABLE subscriptions DROP COLUMN client;"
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
  options.config.subCaps.ipv4 = {{24, 1}};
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
  EXPECT_EQ(requestFrom("127.0.0.1", server_->port(), "POST", "/sub-" + std::string(kTestSubToken) + "/ip", "null",
                        "X-Forwarded-For: 198.18.0.2\r\n")
                .status,
            503)
      << "its network is full";
  EXPECT_EQ(httpGet(url("/sub/" + v4Code)).status, 200);
  // An IPv6 uploader is now keyed by its /64: the old record stays readable until it expires.
  EXPECT_NE(upload("2001:2:0:1::5"), v6Code);
  EXPECT_EQ(httpGet(url("/sub/" + v6Code)).body, "104.16.0.2:443\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrationTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
