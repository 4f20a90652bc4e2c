// `export candidates FILE` writes what `import candidates FILE` reads: a catalogue moves between
// the backends and comes back unchanged, in either file format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/commands/commands.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/secrets.hpp"

namespace quarlo::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything the importer keeps of a candidate, in the order the catalogue lists them.
std::vector<std::string> catalogue(const std::string& url) {
  auto store = server::openStore(url, 1);
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  auto list = store.value()->readCatalogue();
  EXPECT_TRUE(list) << list.error();
  std::vector<std::string> rows;
  for (const auto& c : list.value().candidates)
    rows.push_back(c.Uuid + " " + c.IP + " " + std::to_string(c.Port) + " " + std::to_string(c.SourcePort) + " " +
                   c.IATA + " " + (c.Tls ? "tls" : "plain") + " " + std::to_string(c.Asn) + " " +
                   std::to_string(c.TcpDelay) + " " + std::to_string(c.Speed));
  return rows;
}

// The candidates that stress the file formats: IPv6, the largest AS number, zeros, plain ports.
std::vector<model::IpInfo> edgeCandidates() {
  std::vector<model::IpInfo> list;
  auto add = [&](std::string ip, std::int64_t port, std::string iata, std::int64_t asn, bool tls,
                 std::int64_t sourcePort, std::int64_t delay, std::int64_t speed) {
    model::IpInfo c;
    c.Uuid = server::randomUuid();
    c.IP = std::move(ip), c.Port = port, c.IATA = std::move(iata), c.Asn = asn, c.Tls = tls;
    c.SourcePort = sourcePort, c.TcpDelay = delay, c.Speed = speed;
    list.push_back(std::move(c));
  };
  add("2606:4700:10::6816:1", 2053, "HKG", 4294967295, true, 65535, 9223372036854775807, 0);
  add("::ffff:104.16.0.9", 80, "NRT", 1, false, 0, 0, 9223372036854775807);
  add("104.16.0.10", 65535, "LAX", 13335, false, 1, 1, 1);
  return list;
}

struct Move {
  Backend from, to;
  const char* extension;
};

std::string moveName(const testing::TestParamInfo<Move>& info) {
  auto name = [](Backend b) { return b == Backend::Sqlite ? std::string("Sqlite") : std::string("Postgres"); };
  return name(info.param.from) + "To" + name(info.param.to) + "As" + (info.param.extension + 1);
}

class ExportTest : public testing::TestWithParam<Move> {
 protected:
  void SetUp() override {
    from_ = std::make_unique<TestDatabase>(GetParam().from);
    to_ = std::make_unique<TestDatabase>(GetParam().to);
    for (const auto* db : {from_.get(), to_.get()})
      if (!db->skip().empty()) GTEST_SKIP() << db->skip();
    // Database URLs with passwords travel through the environment, as operators are told to.
    ::setenv("QUARLO_EXPORT_TEST_FROM", from_->url().c_str(), 1);
    ::setenv("QUARLO_EXPORT_TEST_TO", to_->url().c_str(), 1);
    char dir[] = "/tmp/quarlo-export-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    ::unsetenv("QUARLO_EXPORT_TEST_FROM");
    ::unsetenv("QUARLO_EXPORT_TEST_TO");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name + GetParam().extension; }

  std::unique_ptr<TestDatabase> from_, to_;
  std::string dir_;
};

TEST_P(ExportTest, CatalogueComesBackUnchanged) {
  {
    auto store = server::openStore(from_->url(), 1);
    ASSERT_TRUE(store) << store.error();
    auto list = realisticCandidates(400, 11);
    for (auto& c : list) c.Uuid = server::randomUuid();
    for (auto& c : edgeCandidates()) list.push_back(c);
    auto counts = store.value()->importCandidates(list, false, server::nowNanos());
    ASSERT_TRUE(counts) << counts.error();
  }
  const auto original = catalogue(from_->url());
  ASSERT_EQ(original.size(), 403u);

  const CommandRun exported = command({"export", "candidates", file("out"), "-db-env", "QUARLO_EXPORT_TEST_FROM"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 403 candidates to " + file("out") + "\n");
  const CommandRun imported = command({"import", "candidates", file("out"), "-db-env", "QUARLO_EXPORT_TEST_TO"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(catalogue(to_->url()), original);

  // And back: exported from the second database, the file says the same.
  const CommandRun again = command({"export", "candidates", file("again"), "-db-env", "QUARLO_EXPORT_TEST_TO"});
  ASSERT_EQ(again.status, 0) << again.err;
  if (std::string(GetParam().extension) == ".csv") {
    EXPECT_EQ(slurp(file("again")), slurp(file("out")));
  } else {
    auto first = server::parseCandidateFile(slurp(file("out")));
    auto second = server::parseCandidateFile(slurp(file("again")));
    ASSERT_FALSE(!first || !second);
    ASSERT_EQ(first.value().size(), second.value().size());
    for (std::size_t i = 0; i < first.value().size(); ++i) EXPECT_EQ(first.value()[i].Uuid, second.value()[i].Uuid);
  }
}

TEST_P(ExportTest, EmptyCatalogueExportsAFileThatImportsAsEmpty) {
  ASSERT_TRUE(server::openStore(from_->url(), 1));  // created, nothing imported
  const CommandRun exported = command({"export", "candidates", file("empty"), "-db-env", "QUARLO_EXPORT_TEST_FROM"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported 0 candidates to " + file("empty") + "\n");
  const CommandRun imported = command({"import", "candidates", file("empty"), "-db-env", "QUARLO_EXPORT_TEST_TO"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(catalogue(to_->url()).empty());
}

INSTANTIATE_TEST_SUITE_P(Moves, ExportTest,
                         testing::Values(Move{Backend::Sqlite, Backend::Postgres, ".csv"},
                                         Move{Backend::Sqlite, Backend::Postgres, ".json"},
                                         Move{Backend::Postgres, Backend::Sqlite, ".csv"},
                                         Move{Backend::Postgres, Backend::Sqlite, ".json"},
                                         Move{Backend::Sqlite, Backend::Sqlite, ".csv"}),
                         moveName);

TEST(ExportCommand, RefusesWhatItCannotDo) {
  TestDatabase db(Backend::Sqlite);
  ASSERT_TRUE(server::openStore(db.url(), 1));
  const std::string dir = db.url().substr(7, db.url().rfind('/') - 7);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"export", "candidates", dir + "/out.txt", "-db", db.url()}, 2, ".csv or .json"},
      {{"export", "candidates", dir + "/out", "-db", db.url()}, 2, ".csv or .json"},
      {{"export", "subscriptions", dir + "/out.json", "-db", db.url()}, 2, "usage"},
      {{"export", "locations"}, 2, "usage"},
      {{"export", "locations", dir + "/out.json", "-db", "sqlite:" + dir + "/missing.db"}, 1, "no database at"},
      {{"export", "locations", dir + "/no/such/dir/out.json", "-db", db.url()}, 1, "out.json"},
      {{"export", "locations", dir + "/out.json", "-db", db.url(), "-merge"}, 2, "-merge"},
      {{"export", "candidates"}, 2, "usage"},
      {{"export", "candidates", dir + "/out.csv", "-db", "sqlite:" + dir + "/missing.db"}, 1, "no database at"},
      {{"export", "candidates", dir + "/no/such/dir/out.csv", "-db", db.url()}, 1, "out.csv"},
      {{"export", "candidates", dir + "/out.csv", "-db", db.url(), "-replace"}, 2, "-replace"},
  };
  for (const auto& c : cases) {
    const CommandRun r = command(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.db")) << "a mistyped path must not create a database";
  // Nothing half-written is left behind by a refused or failed export.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().filename());
  for (const auto& name : left) EXPECT_TRUE(name.rfind("quarlo.db", 0) == 0) << "left behind: " << name;
}

TEST(ExportCommand, ReplacesAnExistingFileWhole) {
  TestDatabase db(Backend::Sqlite);
  auto store = server::openStore(db.url(), 1);
  ASSERT_TRUE(store);
  auto list = edgeCandidates();
  ASSERT_TRUE(store.value()->importCandidates(list, false, server::nowNanos()));
  const std::string dir = db.url().substr(7, db.url().rfind('/') - 7);
  const std::string path = dir + "/catalogue.CSV";  // the extension in any case
  std::ofstream(path) << std::string(100000, 'x');
  const CommandRun r = command({"export", "candidates", path, "-db", db.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(path), server::encodeCandidatesCsv((*store)->readCatalogue()->candidates));
}

}  // namespace
}  // namespace quarlo::test
