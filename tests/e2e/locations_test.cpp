// A server whose catalogue was scanned and that was given no location table: it serves the one
// compiled into it, and the tool's result file names the city, region and country of every row,
// data centres outside the lab's own table (KUL, IAD, MFM) included.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

TEST(Locations, WithNothingImportedTheCompiledInTableNamesEveryRowsCity) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-compiled", "e2e-compiled-in", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /locations\" 200"), 1u) << run.log("api-api1");
  // What the tool stored is the compiled-in table, byte for byte: nothing was imported.
  std::ifstream in(std::string(QUARLO_SOURCE_DIR) + "/server/locations/locations.json", std::ios::binary);
  const std::string shipped{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(run.file("locations.json"), shipped);
  // Every data centre of the scan is in the table: the scan names none as missing.
  EXPECT_EQ(run.log("scan").find("location table lacks"), std::string::npos) << run.log("scan");

  const auto rows = run.csv("AS0-0-0.csv");
  ASSERT_EQ(rows.size(), run.expected().size());
  const std::map<std::string, Location> expected = {
      {"HKG", {"Asia Pacific", "HK", "Hong Kong"}},    {"NRT", {"Asia Pacific", "JP", "Tokyo"}},
      {"KUL", {"Asia Pacific", "MY", "Kuala Lumpur"}}, {"IAD", {"North America", "US", "Washington"}},
      {"MFM", {"Asia Pacific", "MO", "Macau"}},        {"FRA", {"Europe", "DE", "Frankfurt"}},
  };
  std::set<std::string> seen;
  for (const auto& r : rows) {
    auto it = expected.find(r.dataCenter);
    ASSERT_NE(it, expected.end()) << r.ip << ": data centre " << r.dataCenter;
    EXPECT_EQ(r.city, it->second.city) << r.ip;
    EXPECT_EQ(r.country, it->second.country) << r.ip;
    EXPECT_EQ(r.region, it->second.region) << r.ip;
    seen.insert(r.dataCenter);
  }
  EXPECT_GE(seen.size(), 4u) << "the scenario changed: the rows should span most of its data centres";
}

}  // namespace
}  // namespace quarlo::e2e
