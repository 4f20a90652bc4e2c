// The location table every server has: the compiled-in one decodes as the tool decodes
// locations.json and names the lab's data centres as a user would; it is served until a table
// is imported, an imported one wins, -merge adds entries to the table in use, export writes it,
// and a scan or /metrics tells of the codes the table lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "fake_edge.hpp"
#include "model/forms.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/locations/locations.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kSource = QUARLO_SOURCE_DIR;

// Every data-centre code the lab's scenarios (the demo's among them) and its own table name.
std::set<std::string> labCodes() {
  std::set<std::string> codes;
  const std::regex colo(R"re("colo"\s*:\s*"([A-Z]{3})")re"), centres(R"re("data_centres"\s*:\s*\[([^\]]*)\])re"),
      iata(R"re("iata"\s*:\s*"([A-Z]{3})")re"), code(R"re("([A-Z]{3})")re");
  auto collect = [&](const std::string& text, const std::regex& re) {
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) codes.insert((*it)[1]);
  };
  for (const auto& entry : std::filesystem::directory_iterator(kSource + "/lab/scenarios")) {
    const std::string text = slurp(entry.path());
    collect(text, colo);
    for (std::sregex_iterator it(text.begin(), text.end(), centres), end; it != end; ++it)
      collect((*it)[1].str(), code);
  }
  collect(slurp(kSource + "/lab/data/locations.json"), iata);
  return codes;
}

TEST(ShippedLocations, DecodeAsTheToolDoesAndNameTheLabsDataCentresAsAUserWould) {
  const auto shipped = server::shippedLocations();
  EXPECT_EQ(*shipped, slurp(kSource + "/server/locations/locations.json"));
  auto table = model::decodeLocations(*shipped);
  ASSERT_TRUE(table) << table.error();
  EXPECT_GT(table->size(), 4000u);
  // What the import command would accept: the compiled-in table can be exported and imported.
  EXPECT_TRUE(server::checkLocations(*shipped));

  const auto codes = labCodes();
  ASSERT_GE(codes.size(), 16u);  // the demo's twelve, the lab table's fifteen, MFM
  for (const auto& code : codes) EXPECT_TRUE(table->contains(code)) << code << " is missing";

  const struct {
    const char *iata, *city, *cca2, *region;
  } expected[] = {
      {"HKG", "Hong Kong", "HK", "Asia Pacific"},
      {"NRT", "Tokyo", "JP", "Asia Pacific"},
      {"KIX", "Osaka", "JP", "Asia Pacific"},
      {"SIN", "Singapore", "SG", "Asia Pacific"},
      {"ICN", "Seoul", "KR", "Asia Pacific"},
      {"TPE", "Taipei", "TW", "Asia Pacific"},
      {"MFM", "Macau", "MO", "Asia Pacific"},
      {"KUL", "Kuala Lumpur", "MY", "Asia Pacific"},
      {"SYD", "Sydney", "AU", "Oceania"},
      {"LAX", "Los Angeles", "US", "North America"},
      {"SJC", "San Jose", "US", "North America"},
      {"SEA", "Seattle", "US", "North America"},
      {"ORD", "Chicago", "US", "North America"},
      {"IAD", "Washington", "US", "North America"},
      {"HNL", "Honolulu", "US", "North America"},
      {"FRA", "Frankfurt", "DE", "Europe"},
      {"AMS", "Amsterdam", "NL", "Europe"},
      {"LHR", "London", "GB", "Europe"},
      {"CDG", "Paris", "FR", "Europe"},
      {"IST", "Istanbul", "TR", "Europe"},
      {"DXB", "Dubai", "AE", "Middle East"},
      {"JNB", "Johannesburg", "ZA", "Africa"},
      {"GRU", "São Paulo", "BR", "South America"},
  };
  for (const auto& e : expected) {
    auto it = table->find(e.iata);
    ASSERT_NE(it, table->end()) << e.iata;
    EXPECT_EQ(it->second.City, e.city) << e.iata;
    EXPECT_EQ(it->second.Cca2, e.cca2) << e.iata;
    EXPECT_EQ(it->second.Region, e.region) << e.iata;
  }
  // The lab's own table names the same cities and countries.
  auto lab = model::decodeLocations(slurp(kSource + "/lab/data/locations.json"));
  ASSERT_TRUE(lab) << lab.error();
  for (const auto& [code, l] : *lab) {
    EXPECT_EQ(table->at(code).City, l.City) << code;
    EXPECT_EQ(table->at(code).Cca2, l.Cca2) << code;
  }
}

const std::string kTable =
    R"([{"iata":"HKG","lat":22.3,"lon":113.9,"cca2":"HK","region":"Asia Pacific","city":"Hong Kong","note":"x"},)"
    R"({"iata":"LAX","lat":33.9,"lon":-118.4,"cca2":"US","region":"North America","city":"Los Angeles"},)"
    R"({"iata":"HKG","lat":22.3,"lon":113.9,"cca2":"HK","region":"Asia Pacific","city":"Hong Kong 2"}])";

TEST(MergeLocations, AddsNewCodesAtTheEndAndReplacesOthersInPlace) {
  const auto hkg = [](const char* city) {
    return std::string(R"({"iata":"HKG","lat":22.3,"lon":113.9,"cca2":"HK","region":"Asia Pacific","city":")") + city +
           "\"}";
  };
  const std::string lax =
      R"({"iata":"LAX","lat":33.9,"lon":-118.4,"cca2":"US","region":"North America","city":"Los Angeles"})";
  const std::string mfm =
      R"({"iata":"MFM","lat":22.1496,"lon":113.592,"cca2":"MO","region":"Asia Pacific","city":"Macau"})";
  const struct {
    const char* name;
    std::string additions, table;
    std::size_t added, replaced;
  } cases[] = {
      // The table's later HKG already won, as in the tool; members beyond the six are dropped.
      {"one new code", "[" + mfm + "]", "[\n" + hkg("Hong Kong 2") + ",\n" + lax + ",\n" + mfm + "\n]\n", 1, 0},
      {"a code the table holds", "[" + hkg("Kowloon") + "]", "[\n" + hkg("Kowloon") + ",\n" + lax + "\n]\n", 0, 1},
      {"a code twice in the file: the later wins, counted once", "[" + mfm + "," + hkg("A") + "," + hkg("B") + "]",
       "[\n" + hkg("B") + ",\n" + lax + ",\n" + mfm + "\n]\n", 1, 1},
      // Codes are exact, as the tool looks them up: "mfm" is not "MFM".
      {"a lower-case code is another code", R"([{"iata":"hkg","city":"x"}])",
       "[\n" + hkg("Hong Kong 2") + ",\n" + lax + ",\n" +
           R"({"iata":"hkg","lat":0,"lon":0,"cca2":"","region":"","city":"x"})" + "\n]\n",
       1, 0},
      {"nothing", "null", "[\n" + hkg("Hong Kong 2") + ",\n" + lax + "\n]\n", 0, 0},
  };
  for (const auto& c : cases) {
    auto merged = server::mergeLocations(kTable, c.additions);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    EXPECT_EQ(merged->table, c.table) << c.name;
    EXPECT_EQ(merged->added, c.added) << c.name;
    EXPECT_EQ(merged->replaced, c.replaced) << c.name;
    EXPECT_EQ(merged->entries, model::decodeLocations(merged->table).value().size()) << c.name;
  }
  EXPECT_FALSE(server::mergeLocations(kTable, R"([{"iata":"MFM","lat":"22"}])"));
  EXPECT_FALSE(server::mergeLocations("{}", "[" + mfm + "]"));
}

TEST(UnlocatedCodes, ExactlyAsTheToolLooksThemUp) {
  EXPECT_EQ(server::unlocatedCodes(kTable, {"HKG", "MFM", "hkg", "LAX", "QQQ"}),
            (std::vector<std::string>{"MFM", "hkg", "QQQ"}));
  EXPECT_EQ(server::unlocatedCodes(*server::shippedLocations(), {"HKG", "MFM", "QQQ"}),
            (std::vector<std::string>{"QQQ"}));
  // A table the tool cannot load locates nothing.
  EXPECT_EQ(server::unlocatedCodes("not json", {"HKG"}), (std::vector<std::string>{"HKG"}));
}

class LocationsTest : public ServerTest {
 protected:
  std::string file(const std::string& name, const std::string& text = "") {
    if (dir_.empty()) {
      char dir[] = "/tmp/quarlo-locations-test-XXXXXX";
      EXPECT_NE(mkdtemp(dir), nullptr);
      dir_ = dir;
    }
    const std::string path = dir_ + "/" + name;
    if (!text.empty()) std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CommandRun run(std::vector<std::string> args) {
    args.insert(args.end(), {"-db", db_->url()});
    return command(args);
  }
  std::string metric(const std::string& name) {
    const std::string body = httpGet(server_->metricsBase() + "/metrics").body;
    const std::regex line("\n" + name + " ([^\n]*)\n");
    std::smatch m;
    return std::regex_search(body, m, line) ? m[1].str() : "absent";
  }
  std::string dir_;
};

TEST_P(LocationsTest, TheCompiledInTableIsServedUntilOneIsImportedAndMergesAddToTheTableInUse) {
  import({candidate("198.18.0.1", 443, "HKG", 13335), candidate("198.18.0.2", 443, "QQQ", 13335)});
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.metrics = true;
  serve(std::move(options));

  // Nothing imported: the compiled-in table, which lacks QQQ.
  EXPECT_EQ(httpGet(url("/locations")).body, *server::shippedLocations());
  EXPECT_EQ(metric("quarlo_server_catalogue_unlocated_codes"), "1");
  auto exported = run({"export", "locations", file("shipped.json")});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find("compiled-in location table"), std::string::npos) << exported.out;
  EXPECT_EQ(slurp(file("shipped.json")), *server::shippedLocations());

  // An imported table wins, whole: HKG is now the only code it has.
  const std::string own = R"([{"iata":"HKG","lat":1,"lon":2,"cca2":"HK","region":"Asia Pacific","city":"Kowloon"}])";
  ASSERT_EQ(run({"import", "locations", file("own.json", own)}).status, 0);
  server_->refreshCatalogue();
  EXPECT_EQ(httpGet(url("/locations")).body, own);
  EXPECT_EQ(metric("quarlo_server_catalogue_unlocated_codes"), "1");

  // -merge adds QQQ and keeps HKG.
  const std::string qqq = R"([{"iata":"QQQ","lat":3,"lon":4,"cca2":"XX","region":"Europe","city":"Qville"}])";
  auto merged = run({"import", "locations", file("qqq.json", qqq), "-merge"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("1 added, 0 replaced, 2 entries"), std::string::npos) << merged.out;
  server_->refreshCatalogue();
  auto served = model::decodeLocations(httpGet(url("/locations")).body);
  ASSERT_TRUE(served) << served.error();
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ(served->at("HKG").City, "Kowloon");
  EXPECT_EQ(served->at("QQQ").City, "Qville");
  EXPECT_EQ(metric("quarlo_server_catalogue_unlocated_codes"), "0");
  ASSERT_EQ(run({"export", "locations", file("merged.json")}).status, 0);
  EXPECT_EQ(slurp(file("merged.json")), httpGet(url("/locations")).body);
}

TEST_P(LocationsTest, AMergeIntoNothingImportedKeepsTheCompiledInTable) {
  const std::string qqq = R"([{"iata":"QQQ","lat":3,"lon":4,"cca2":"XX","region":"Europe","city":"Qville"}])";
  auto merged = run({"import", "locations", file("qqq.json", qqq), "-merge"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  auto read = store_->readCatalogue();
  ASSERT_TRUE(read && read->locations) << (read ? "nothing stored" : read.error());
  auto table = model::decodeLocations(*read->locations);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->size(), model::decodeLocations(*server::shippedLocations())->size() + 1);
  EXPECT_EQ(table->at("QQQ").City, "Qville");
  EXPECT_EQ(table->at("NRT").City, "Tokyo");
  // A file the tool could not read changes nothing.
  auto bad = run({"import", "locations", file("bad.json", R"([{"iata":"ZZZ","lat":"x"}])"), "-merge"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(store_->readCatalogue()->locations, read->locations);
}

TEST_P(LocationsTest, AScanNamesTheDataCentresTheTableLacks) {
  const auto at = [](const char* colo) {
    FakeEdge edge;
    edge.colo = colo;
    return edge;
  };
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.30.1", at("HKG"));
  edges.add("127.0.30.2", at("QQQ"), port);
  edges.add("127.0.30.3", at("QQQ"), port);
  const std::vector<std::string> scan = {"scan",
                                         "-ranges",
                                         file("ranges", "127.0.30.1 asn=1\n127.0.30.2 asn=1\n127.0.30.3 asn=1\n"),
                                         "-ports",
                                         std::to_string(port),
                                         "-allow-reserved"};
  auto first = run(scan);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("data centres the location table lacks: QQQ 2 "), std::string::npos) << first.out;
  const std::string qqq = R"([{"iata":"QQQ","lat":3,"lon":4,"cca2":"XX","region":"Europe","city":"Qville"}])";
  ASSERT_EQ(run({"import", "locations", file("qqq.json", qqq), "-merge"}).status, 0);
  auto second = run(scan);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("location table lacks"), std::string::npos) << second.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, LocationsTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
