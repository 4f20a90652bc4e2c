// The location table and its file.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/api.hpp"
#include "file_size_limit.hpp"
#include "fixture.hpp"
#include "net/os.hpp"
#include "run.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Five entries: a second "HKG" that replaces the first, members in other letter cases and an
// extra one, a lower-case code, and one without a city.
const std::string kBody =
    R"([{"iata":"HKG","lat":22.3,"lon":113.9,"cca2":"HK","region":"Asia Pacific","city":"Hong Kong"},)"
    R"({"IATA":"LAX","Lat":33.9,"Lon":-118.4,"CCA2":"US","Region":"North America","City":"Los Angeles","extra":[1]},)"
    R"({"iata":"HKG","cca2":"HK","region":"Asia Pacific","city":"香港"},)"
    R"({"iata":"nrt","city":"Tokyo"},)"
    R"({"iata":"SIN","region":"Asia Pacific","lat":1})"
    "]\n";

const std::string kAbsent = "本地 locations.json 不存在\n正在从后端下载 locations.json\n";
const std::string kPresent = "本地 locations.json 已存在,无需重新下载\n";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class Locations : public EngineTest {
 protected:
  struct Loaded {
    test::Split<LocationTable> outcome;
    std::string printed;
  };
  Loaded load() {
    console().take();
    auto outcome = test::split(test::runAwaitable(loadLocations(client())));
    return {std::move(outcome), console().take()};
  }
};

TEST_F(Locations, AnAbsentFileIsFetchedStoredAsReceivedAndReadFromThenOn) {
  serve(200, kBody);
  const auto first = load();
  ASSERT_FALSE(first.outcome.err) << *first.outcome.err;
  EXPECT_EQ(first.printed, kAbsent);
  EXPECT_EQ(readFile("locations.json"), kBody);
  EXPECT_EQ(listing(scratch()), std::vector<std::string>{"locations.json"});

  const auto& table = first.outcome.value;
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("HKG").City, "香港") << "the later entry wins";
  EXPECT_EQ(table.at("HKG").Lat, 0) << "replaced whole";
  const auto& lax = table.at("LAX");
  EXPECT_EQ(lax.Cca2, "US");
  EXPECT_EQ(lax.Region, "North America");
  EXPECT_EQ(lax.City, "Los Angeles");
  EXPECT_DOUBLE_EQ(lax.Lon, -118.4);
  EXPECT_EQ(table.count("NRT"), 0u) << "codes are matched exactly";
  EXPECT_EQ(table.at("nrt").City, "Tokyo");
  EXPECT_EQ(table.at("SIN").City, "");

  const auto second = load();
  ASSERT_FALSE(second.outcome.err);
  EXPECT_EQ(second.printed, kPresent);
  EXPECT_EQ(server().requests().size(), 1u) << "a present file is never fetched again";
  EXPECT_EQ(second.outcome.value.size(), 4u);
}

TEST_F(Locations, AReplyThatDoesNotDecodeIsNeverStored) {
  const std::string bodies[] = {
      R"({"iata":"HKG"})",     R"([{"iata":"HKG","lat":"22.3"}])", R"([{"city":7}])", "[1]", "not json", "",
      R"([{"iata":"HKG"}] [])"};
  for (const auto& body : bodies) {
    serve(200, body);
    const auto loaded = load();
    ASSERT_TRUE(loaded.outcome.err) << body;
    EXPECT_TRUE(loaded.outcome.err->starts_with("无法解析JSON: json: ")) << *loaded.outcome.err;
    EXPECT_TRUE(loaded.outcome.value.empty());
    EXPECT_EQ(loaded.printed, kAbsent);
    EXPECT_TRUE(listing(scratch()).empty()) << body;
  }
}

TEST_F(Locations, AFailedFetchIsPassedOnUnchanged) {
  serve(500, "internal trouble");
  console().take();
  const auto direct = test::split(test::runAwaitable(client().Locations()));
  const std::string apiPrinted = console().take();
  ASSERT_TRUE(direct.err);

  const auto loaded = load();
  ASSERT_TRUE(loaded.outcome.err);
  EXPECT_EQ(*loaded.outcome.err, *direct.err);
  EXPECT_EQ(loaded.printed, kAbsent + apiPrinted);
  EXPECT_TRUE(listing(scratch()).empty());
}

TEST_F(Locations, APresentFileIsReadAsItIs) {
  struct {
    std::string content;
    std::size_t entries;
    bool decodes;
  } cases[] = {{"null", 0, true},
               {" [ ] ", 0, true},
               {kBody, 4, true},
               {"", 0, false},
               {"[{\"lat\":\"x\"}]", 0, false},
               {R"([{"iata":"HKG","lat":1e400}])", 0, false},
               {R"([{"iata":"HKG","lat":1,"population":1e400}])", 1, true},
               {"{}", 0, false},
               {std::string(kBody, 0, 40), 0, false}};
  serve(500, "no");
  for (const auto& c : cases) {
    writeFile("locations.json", c.content);
    const auto loaded = load();
    EXPECT_EQ(loaded.printed, kPresent);
    EXPECT_EQ(!loaded.outcome.err, c.decodes) << c.content;
    if (loaded.outcome.err) {
      EXPECT_TRUE(loaded.outcome.err->starts_with("无法解析JSON: json: ")) << *loaded.outcome.err;
    }
    EXPECT_EQ(loaded.outcome.value.size(), c.entries) << c.content;
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(Locations, APresentNameThatCannotBeReadFailsWithTheStepsMessage) {
  fs::create_directory("locations.json");
  auto loaded = load();
  ASSERT_TRUE(loaded.outcome.err);
  EXPECT_TRUE(loaded.outcome.err->starts_with("无法读取文件: ")) << *loaded.outcome.err;
  EXPECT_EQ(loaded.printed, kPresent);
  fs::remove("locations.json");

  // A link to itself: its status is an error other than "does not exist", so it counts as present.
  fs::create_symlink("locations.json", "locations.json");
  loaded = load();
  ASSERT_TRUE(loaded.outcome.err);
  EXPECT_TRUE(loaded.outcome.err->starts_with("无法打开文件: ")) << *loaded.outcome.err;
  EXPECT_EQ(loaded.printed, kPresent);
  fs::remove("locations.json");

  // Larger than any reply it could have been stored from: refused whole, never read in part.
  writeFile("locations.json", "");
  fs::resize_file("locations.json", api::kApiReplyCap + 1);
  loaded = load();
  ASSERT_TRUE(loaded.outcome.err);
  EXPECT_EQ(*loaded.outcome.err,
            "无法读取文件: read locations.json: larger than " + std::to_string(api::kApiReplyCap) + " bytes");
  EXPECT_EQ(loaded.printed, kPresent);
}

TEST_F(Locations, AFileThatCannotBeCreatedIsReported) {
  serve(200, kBody);
  // The working directory is gone: nothing can be created in it.
  fs::remove(scratch());
  const auto loaded = load();
  ASSERT_TRUE(loaded.outcome.err);
  EXPECT_TRUE(loaded.outcome.err->starts_with("无法创建文件: ")) << *loaded.outcome.err;
  EXPECT_TRUE(loaded.outcome.value.empty());
}

TEST_F(Locations, AWriteThatFailsPartWayLeavesNoFileBehind) {
  // Big enough that the write fails part-way, past what the limit lets through.
  std::string body = "[";
  for (int i = 0; i < 200; ++i)
    body += R"({"iata":"C)" + std::to_string(i) + R"(","region":"Somewhere","city":"Town"},)";
  body += R"({"iata":"HKG","city":"Hong Kong"}])";
  serve(200, body);
  {
    test::FileSizeLimit limit(2048);
    const auto loaded = load();
    ASSERT_TRUE(loaded.outcome.err);
    EXPECT_TRUE(loaded.outcome.err->starts_with("无法写入文件: ")) << *loaded.outcome.err;
    EXPECT_TRUE(loaded.outcome.value.empty());
  }
  EXPECT_TRUE(listing(scratch()).empty()) << "neither a partial file nor a scratch file stays";

  // So the next run is not poisoned: it fetches again and succeeds.
  const auto again = load();
  ASSERT_FALSE(again.outcome.err) << *again.outcome.err;
  EXPECT_EQ(again.printed, kAbsent);
  EXPECT_EQ(readFile("locations.json"), body);
  EXPECT_EQ(again.outcome.value.at("HKG").City, "Hong Kong");
}

TEST_F(Locations, AFailedReplacementKeepsTheOldFile) {
  writeFile("locations.json", "old bytes");
  bool created = false;
  {
    test::FileSizeLimit limit(16);
    const auto written = net::writeFileReplacing("locations.json", std::string(4096, 'n'), created);
    ASSERT_FALSE(written);
  }
  EXPECT_TRUE(created);
  EXPECT_EQ(readFile("locations.json"), "old bytes");
  EXPECT_EQ(listing(scratch()), std::vector<std::string>{"locations.json"});

  const auto written = net::writeFileReplacing("locations.json", "new bytes", created);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(readFile("locations.json"), "new bytes");
  // The process's umask applies to the usual 0666.
  const auto mode = fs::status("locations.json").permissions();
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(mode), 0666 & ~mask);
}

}  // namespace
}  // namespace quarlo::engine
