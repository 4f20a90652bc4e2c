// A PostgreSQL server that stops answering: a held lock ends at the statement timeout, a frozen
// server at the answer limit, a connect at the connect timeout, and the HTTP front answers 503
// to what needs the database while the catalogue (and /ping) answer as ever. The cluster is frozen with SIGSTOP and
// always continued.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>

#include "fixture.hpp"
#include "pg_cluster.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StallTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(Backend::Postgres);
    if (!db_->skip().empty()) GTEST_SKIP() << db_->skip();
    std::string why;
    cluster_ = PgCluster::shared(why);
    ASSERT_NE(cluster_, nullptr) << why;
  }
  std::unique_ptr<server::Store> open(const std::string& url, server::DatabaseLimits limits) {
    auto opened = server::openStore(url, 2, limits);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(opened.value());
  }
  static std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  std::unique_ptr<TestDatabase> db_;
  PgCluster* cluster_ = nullptr;
};

TEST_F(StallTest, AHeldLockEndsAtTheStatementTimeoutWhichTheUrlMayChange) {
  auto store = open(db_->url(), {300ms, 2s});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->readCatalogue());
  // Another session holds a lock that every read of the table waits for.
  PGconn* holder = PQconnectdb(db_->url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE candidates IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  auto start = Clock::now();
  auto waited = store->readCatalogue();
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find("statement timeout"), std::string::npos) << waited.error();
  EXPECT_GE(since(start), 250ms);
  EXPECT_LT(since(start), 1500ms);

  // The URL's own statement_timeout wins over the server's default.
  auto shorter = open(db_->url() + "?options=-c%20statement_timeout%3D100", {20s, 2s});
  ASSERT_TRUE(shorter);
  start = Clock::now();
  EXPECT_FALSE(shorter->readCatalogue());
  EXPECT_LT(since(start), 1000ms);

  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  auto after = store->readCatalogue();
  EXPECT_TRUE(after) << after.error();  // the connection survived the timeout
}

TEST_F(StallTest, AFrozenServerCostsAtMostTheAnswerLimitThenAFreshConnectionServes) {
  auto store = open(db_->url(), {300ms, 700ms});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->catalogueVersion());
  {
    FrozenCluster frozen(*cluster_);
    const auto start = Clock::now();
    auto stuck = store->catalogueVersion();
    ASSERT_FALSE(stuck);
    EXPECT_NE(stuck.error().find("no answer from the database within 1000 ms"), std::string::npos) << stuck.error();
    EXPECT_GE(since(start), 900ms);
    EXPECT_LT(since(start), 3000ms);
  }
  auto after = store->catalogueVersion();
  EXPECT_TRUE(after) << after.error();
}

TEST_F(StallTest, ConnectingToAFrozenServerEndsAtTheConnectTimeout) {
  FrozenCluster frozen(*cluster_);
  const auto start = Clock::now();
  auto opened = server::openStore(db_->url() + "?connect_timeout=2", 1);
  EXPECT_FALSE(opened);
  // libpq counts the timeout in whole seconds of the clock: when a second begins between its
  // connect and its wait for the answer, it gives up up to a second early.
  EXPECT_GE(since(start), 900ms);
  EXPECT_LT(since(start), 4500ms);
}

TEST_F(StallTest, WhileTheDatabaseIsFrozenTheCatalogueIsServedFromMemoryAndStoreRequestsAnswer503) {
  // The catalogue follower shares the connections: when it holds the open one at the freeze, the
  // first request opens one of its own and waits the connect timeout, here within the 3 s below.
  auto store = open(db_->url() + "?connect_timeout=2", {300ms, 700ms});
  ASSERT_TRUE(store);
  auto candidates = realisticCandidates(200);
  for (auto& c : candidates) c.Uuid = server::randomUuid();
  ASSERT_TRUE(store->importCandidates(candidates, true, server::nowNanos()));
  ASSERT_TRUE(store->putLocations(realisticLocations(), server::nowNanos()));
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.limits.workers = 1;
  options.limits.queueWait = 300ms;
  options.followEvery = 200ms;
  RunningServer server(*store, options);
  const std::vector<std::string> catalogue = {
      "/as", "/port", "/iata", "/ip?ASN=0&Port=0&IATA=0", "/ip?ASN=13335&Port=443&IATA=0", "/locations"};
  std::vector<std::string> before;
  for (const auto& t : catalogue) {
    const auto r = httpGet(server.base() + t);
    ASSERT_EQ(r.status, 200) << t;
    before.push_back(r.body);
  }
  const std::string unknownList = server.base() + "/sub/" + std::string(48, 'a');
  {
    FrozenCluster frozen(*cluster_);
    // The first store request takes the worker and waits out the database's answer limit (1 s)...
    const auto start = Clock::now();
    auto first = std::async(std::launch::async, [&] { return httpGet(unknownList); });
    std::this_thread::sleep_for(100ms);
    // ...the next finds no worker and is not kept waiting behind it.
    const auto queued = httpGet(unknownList);
    EXPECT_EQ(queued.status, 503) << queued.body;
    EXPECT_LT(since(start), 900ms);
    // The catalogue is answered from memory as it was, at once.
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      const auto asked = Clock::now();
      const auto r = httpGet(server.base() + catalogue[i]);
      EXPECT_EQ(r.status, 200) << catalogue[i];
      EXPECT_TRUE(r.body == before[i]) << catalogue[i];
      EXPECT_LT(since(asked), 300ms) << catalogue[i];
    }
    EXPECT_EQ(httpGet(server.base() + "/ping").body, "pong");
    const auto stuck = first.get();
    EXPECT_EQ(stuck.status, 503) << stuck.body;
    EXPECT_NE(stuck.body.find("{\"err\":"), std::string::npos) << stuck.body;
    EXPECT_GE(since(start), 900ms);
    EXPECT_LT(since(start), 3000ms);
    // Nobody could confirm the catalogue meanwhile, and the metrics say so.
    std::this_thread::sleep_for(1500ms - since(start));
    EXPECT_GE(metricValue("quarlo_server_catalogue_age_seconds"), 1.0);
  }
  // Continued: the workers and the follower reach the database again.
  int status = 0;
  for (int i = 0; i < 50 && (status != 404 || metricValue("quarlo_server_catalogue_age_seconds") > 1.0); ++i) {
    status = httpGet(unknownList).status;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 404);
  EXPECT_LT(metricValue("quarlo_server_catalogue_age_seconds"), 1.0);
}

}  // namespace
}  // namespace quarlo::test
