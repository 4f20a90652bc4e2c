// The store's operations as both backends run them: what a conflict says, bytes kept as given,
// and a scan shared through the database from start to swap.
#include <gtest/gtest.h>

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
                                                 .network = "198.18.0.0/24",
                                                 .ip = "104.16.0.1:443\n",
                                                 .nodes = "[]",
                                                 .newUuid = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                                 .newSubLink = std::string(300, 'a'),
                                                 .nowNanos = server::nowNanos(),
                                                 .caps = {}});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().find("already belongs"), std::string::npos) << tooLong.error();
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
  const std::int64_t now = server::nowNanos(), lease = now + 60'000'000'000;
  const auto started = scans->start(chunks, 1, now);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started.value());
  const auto again = scans->start(chunks, 1, now);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again.value()) << "one scan at a time";
  EXPECT_EQ(scans->running().value(), started.value());

  std::vector<server::ScanChunk> claimed;
  for (int i = 0; i < 3; ++i) {
    const auto claim = scans->claim(*started.value(), "worker-a", lease, now);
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
  EXPECT_TRUE(scans->renew(claimed[0], "worker-a", lease + 1).value());
  EXPECT_FALSE(scans->renew(claimed[0], "worker-b", lease + 1).value()) << "not its chunk";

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

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
