// The store's operations as both backends run them: what a conflict says, bytes kept as given,
// and a scan shared through the database from start to swap.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server_test.hpp"

namespace quarlo::test {
namespace {

class StoreTest : public ServerTest {
 protected:
  std::vector<model::IpInfo> stored() {
    auto read = store_->readCatalogue();
    EXPECT_TRUE(read) << read.error();
    return read ? read->candidates : std::vector<model::IpInfo>{};
  }
};

model::IpInfo withUuid(model::IpInfo c, std::string uuid) {
  c.Uuid = std::move(uuid);
  return c;
}

TEST_P(StoreTest, AUuidThatBelongsToAnotherCandidateIsNamedAndNothingOfTheImportIsStored) {
  const std::string taken = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  import({withUuid(candidate("104.16.0.1", 443, "HKG", 13335), taken)});
  const auto version = store_->catalogueVersion();
  ASSERT_TRUE(version) << version.error();

  const auto refused = store_->importCandidates(
      {withUuid(candidate("104.16.0.2", 443, "NRT", 13335), "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
       withUuid(candidate("104.16.0.3", 8443, "SIN", 13335), taken)},
      /*replace*/ true, server::nowNanos());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "candidate 104.16.0.3 port 8443: uuid " + taken + " already belongs to another candidate");
  const auto kept = stored();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].IP, "104.16.0.1");
  EXPECT_EQ(store_->catalogueVersion().value(), version.value());

  // Another constraint's failure is reported as the database said it, not as a uuid taken.
  const auto tooLong = store_->saveSubscription({.uploader = "198.18.0.1",
                                                 .client = "198.18.0.1",
                                                 .networks = {{"198.18.0.0/24", 32}},
                                                 .ip = "104.16.0.1:443\n",
                                                 .nodes = "[]",
                                                 .newUuid = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                                 .newSubLink = std::string(300, 'a'),
                                                 .nowNanos = server::nowNanos()});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().find("already belongs"), std::string::npos) << tooLong.error();
}

// The mode of the file at `path`, its permission bits alone; 0 when it is missing.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SqliteFiles, TheDatabaseAndItsWalAndShmAreTheOwnersAloneWhateverTheUmask) {
  char dir[] = "/tmp/quarlo-modes-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fresh = std::string(dir) + "/fresh.db", old = std::string(dir) + "/old.db";
  const mode_t umaskBefore = ::umask(0);  // nothing taken away: what the files get is what is asked for
  {
    auto store = server::openStore("sqlite:" + fresh, 2);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(
        store.value()->importCandidates({candidate("104.16.0.1", 443, "HKG", 13335)}, false, server::nowNanos()));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(fresh + suffix), 0600u) << suffix;
  }
  // Files an earlier release left readable by everyone are tightened at start.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ofstream(old + suffix).flush();
    ASSERT_EQ(::chmod((old + suffix).c_str(), 0644), 0);
  }
  ASSERT_EQ(::truncate((old + "-wal").c_str(), 0), 0);
  {
    auto store = server::openStore("sqlite:" + old, 1);
    ASSERT_TRUE(store) << store.error();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(old + suffix), 0600u) << suffix;
  }
  ::umask(umaskBefore);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(DatabaseSecrets, EverySecretOfTheUrlIsMaskedInWhatLibpqSays) {
  struct Case {
    std::string url, said, shown;
  };
  const Case cases[] = {
      // An unencoded '@': libpq takes the password's tail for the host.
      {"postgresql://quarlo:s3@cr3tly@db.internal/quarlo",
       "could not translate host name \"cr3tly@db.internal\" to address: Name or service not known",
       "could not translate host name \"***@db.internal\" to address: Name or service not known"},
      // An unencoded '/': the rest of the password becomes the port and the database name.
      {"postgresql://quarlo:ab/cdefgh@db/quarlo", "invalid integer value \"ab\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://quarlo:ab/cdefgh@db/quarlo", "database \"cdefgh@db/quarlo\" does not exist",
       "database \"***@db/quarlo\" does not exist"},
      // A short piece is masked where it stands alone, not inside the words of the message.
      {"postgresql://quarlo:xq@bar@db/quarlo", "could not translate host name \"bar@db\": barrier xq",
       "could not translate host name \"***@db\": barrier ***"},
      // Secrets among the parameters, and in key=value form.
      {"postgresql://db/quarlo?password=hunter22&sslpassword=keypass9", "hunter22 keypass9", "*** ***"},
      {"host=db password='with space' dbname=quarlo", "password \"with space\" rejected", "password \"***\" rejected"},
      // Nothing secret: the text as libpq said it.
      {"postgresql://quarlo@db/quarlo", "could not connect to server db", "could not connect to server db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(server::maskSecrets(c.said, server::urlSecrets(c.url)), c.shown);
  }
}

TEST(DatabaseSecrets, AConnectionFailureShowsNoPieceOfAMisreadPassword) {
  // libpq reads the text after an unencoded '/' as the port ("ab") and the database; nothing is
  // dialled, since the port is not a number.
  auto opened = server::openStore("postgresql://quarlo:ab/cdefgh@127.0.0.1:1/quarlo", 1);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("postgresql: cannot connect"), std::string::npos) << opened.error();
  EXPECT_EQ(opened.error().find("\"ab\""), std::string::npos) << opened.error();
  EXPECT_EQ(opened.error().find("cdefgh"), std::string::npos) << opened.error();
}

TEST_P(StoreTest, LocationsComeBackByteForByte) {
  const std::string cases[] = {
      std::string("[]"),
      std::string("[{\"iata\":\"HKG\",\"city\":\"香港\"}]"),
      std::string("\\x41 'quoted' \"double\" ? $1"),
      std::string("nul\0inside\xff\xfe\x01", 13),
  };
  for (const auto& bytes : cases) {
    ASSERT_TRUE(store_->putLocations(bytes, server::nowNanos()));
    const auto read = store_->readCatalogue();
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->locations);
    EXPECT_EQ(*read->locations, bytes);
  }
}

TEST_P(StoreTest, AScanSharedThroughTheDatabaseSwapsInWhatItsChunksFound) {
  auto scans = store_->sharedScans();
  if (GetParam() == Backend::Sqlite) {
    EXPECT_EQ(scans, nullptr) << "a scan on SQLite runs in one process";
    return;
  }
  ASSERT_NE(scans, nullptr);
  import({candidate("104.16.0.1", 443, "HKG", 13335), candidate("104.16.0.9", 443, "HKG", 13335)});
  // Two chunks: the one statement that stores their rows runs again and again between others.
  const std::vector<std::vector<model::IpInfo>> chunks = {
      {candidate("104.16.0.1", 443, "", 13335), candidate("104.16.0.2", 2053, "", 13335, false)},
      {candidate("104.16.0.3", 443, "", 209242)}};
  const std::int64_t now = server::nowNanos(), lease = 60'000'000'000;
  const auto started = scans->start(chunks, 1, /*allowReserved*/ false, now);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started.value());
  const auto again = scans->start(chunks, 1, false, now);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again.value()) << "one scan at a time";
  EXPECT_EQ(scans->running().value(), started.value());

  std::vector<server::ScanChunk> claimed;
  for (int i = 0; i < 3; ++i) {
    const auto claim = scans->claim(*started.value(), "worker-a", lease);
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->unfinished, 2u);
    if (claim->chunk) claimed.push_back(*claim->chunk);
  }
  ASSERT_EQ(claimed.size(), 2u) << "each chunk once while its lease runs";
  ASSERT_EQ(claimed[0].candidates.size(), 2u);
  EXPECT_EQ(claimed[0].candidates[1].IP, "104.16.0.2");
  EXPECT_EQ(claimed[0].candidates[1].Port, 2053);
  EXPECT_FALSE(claimed[0].candidates[1].Tls);
  EXPECT_EQ(claimed[1].candidates.at(0).Asn, 209242);
  EXPECT_FALSE(claimed[0].allowReserved);
  EXPECT_TRUE(scans->renew(claimed[0], "worker-a", lease).value());
  EXPECT_FALSE(scans->renew(claimed[0], "worker-b", lease).value()) << "not its chunk";

  // What a worker hands in: the chunk's address, probed.
  auto found = [](model::IpInfo c, const std::string& iata) {
    c.IATA = iata;
    c.Uuid = server::randomUuid();
    c.TcpDelay = 42;
    return c;
  };
  ASSERT_TRUE(scans
                  ->finish(claimed[0], "worker-a",
                           {found(claimed[0].candidates[0], "NRT"), found(claimed[0].candidates[1], "SIN")})
                  .value());
  EXPECT_FALSE(scans->finish(claimed[0], "worker-a", {}).value()) << "handed in once";
  const auto early = scans->swap(*started.value(), now);
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(early->ended) << "a chunk is still out";
  ASSERT_TRUE(scans->finish(claimed[1], "worker-a", {}).value());

  const auto swapped = scans->swap(*started.value(), now);
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_TRUE(swapped->ended);
  EXPECT_TRUE(swapped->swapped);
  EXPECT_EQ(swapped->counts.stored, 2u);
  EXPECT_EQ(swapped->counts.removed, 1u);
  const auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].IP, "104.16.0.1");
  EXPECT_EQ(after[0].IATA, "NRT");
  EXPECT_EQ(after[0].TcpDelay, 42);
  EXPECT_EQ(after[1].IP, "104.16.0.2");
  EXPECT_FALSE(after[1].Tls);
  EXPECT_FALSE(scans->running().value());
  EXPECT_FALSE(scans->swap(*started.value(), now).value().ended) << "swapped once";
}

TEST_P(StoreTest, LeasesRunByTheDatabasesClockAndWorkersFollowTheScansSetting) {
  auto scans = store_->sharedScans();
  if (!scans) GTEST_SKIP() << "a scan on SQLite runs in one process";
  const std::vector<std::vector<model::IpInfo>> chunks = {{candidate("127.0.0.1", 443, "", 13335)}};
  const auto started = scans->start(chunks, 1, /*allowReserved*/ true, server::nowNanos());
  ASSERT_TRUE(started && started.value());
  const std::int64_t scan = *started.value();
  // No worker says what time it is: a lease of a minute holds against everyone, and one that has
  // run out by the database's clock is taken over.
  auto a = scans->claim(scan, "worker-a", 60'000'000'000);
  ASSERT_TRUE(a && a->chunk) << (a ? "no chunk" : a.error());
  EXPECT_TRUE(a->chunk->allowReserved) << "a joining worker probes what the scan allows, not what it was told";
  auto b = scans->claim(scan, "worker-b", 60'000'000'000);
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(b->chunk) << "held for a minute";
  ASSERT_TRUE(scans->renew(*a->chunk, "worker-a", 1'000).value());  // a microsecond from now
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto taken = scans->claim(scan, "worker-b", 60'000'000'000);
  ASSERT_TRUE(taken && taken->chunk) << (taken ? "not taken over" : taken.error());
  EXPECT_FALSE(scans->renew(*a->chunk, "worker-a", 60'000'000'000).value()) << "lost to worker-b";
  EXPECT_FALSE(scans->finish(*a->chunk, "worker-a", {}).value());
  EXPECT_TRUE(scans->finish(*taken->chunk, "worker-b", {}).value());
  EXPECT_TRUE(scans->swap(scan, server::nowNanos()).value().ended);
}

TEST_P(StoreTest, ACandidateMarkedToDropGoesWithTheNextScanEvenWhenFound) {
  import({candidate("127.0.0.1", 443, "HKG", 13335), candidate("104.16.0.1", 443, "HKG", 13335),
          candidate("104.16.0.2", 443, "HKG", 13335)});
  ASSERT_TRUE(store_->dropAtNextScan({candidate("127.0.0.1", 443, "", 0)}, 3));
  EXPECT_EQ(stored().size(), 3u) << "served until the scan is stored";
  // 104.16.0.2 is missed once of three; the marked one goes however the scan went.
  auto counts = store_->storeScan({withUuid(candidate("104.16.0.1", 443, "NRT", 13335), server::randomUuid())}, 3,
                                  server::nowNanos());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->removed, 1u);
  const auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].IP, "104.16.0.1");
  EXPECT_EQ(after[1].IP, "104.16.0.2");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
