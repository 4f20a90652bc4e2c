// `quarlo-server scan` over the edge farm's ranges: the catalogue it stores is the lab's truth,
// every working address with its data centre, TLS and source port, and no other.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// Blocks around the farm's edges, every port of the table where a line names none. 198.19.20.5
// speaks TLS on a plain port: only its own line finds it. 198.19.20.6 answers a wrong trace.
const std::string kRanges =
    "198.19.20.5:8080 tls asn=13335\n"
    "198.19.20.0/29 asn=13335      # .1 to .6\n"
    "198.19.21.0/30                # .1 and .2\n"
    "198.19.22.0/29\n"
    "198.19.20.2 asn=13335         # inside the first block: probed once\n"
    "2001:2::20:0/126 asn=209242   # ::20:1 and ::20:2\n";

bool scanned(const TrueEdge& e) {
  static const std::set<std::string> addresses = {"198.19.20.1", "198.19.20.2", "198.19.20.3",  "198.19.20.4",
                                                  "198.19.20.5", "198.19.20.6", "198.19.21.1",  "198.19.21.2",
                                                  "198.19.22.1", "198.19.22.2", "198.19.22.3",  "198.19.22.4",
                                                  "198.19.22.5", "198.19.22.6", "2001:2::20:1", "2001:2::20:2"};
  return addresses.contains(e.ip);
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  return fields;
}

// The scanned addresses of the truth as "ip port tls colo asn source-port", with `changes` made.
std::set<std::string> expectedCatalogue(const LabOutput& run, const std::map<std::string, std::string>& movedTo = {},
                                        const std::set<std::string>& killed = {}) {
  std::set<std::string> expected;
  for (const auto& e : run.expected())
    if (scanned(e) && !killed.contains(e.ip)) {
      const std::int64_t asn = e.ip.starts_with("2001:") ? 209242 : e.ip.starts_with("198.19.20.") ? 13335 : 64512;
      const auto moved = movedTo.find(e.ip);
      expected.insert(e.ip + " " + std::to_string(e.port) + " " + (e.tls ? "true" : "false") + " " +
                      (moved != movedTo.end() ? moved->second : e.colo) + " " + std::to_string(asn) + " " +
                      std::to_string(e.expectedSourcePort));
    }
  EXPECT_FALSE(expected.empty());
  return expected;
}

// An export of the candidates in the same form.
std::set<std::string> storedCatalogue(const std::string& exportCsv) {
  std::set<std::string> stored;
  std::istringstream csv(exportCsv);
  std::string line;
  std::getline(csv, line);  // the header
  for (; std::getline(csv, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = split(line);  // uuid,ip,port,source_port,iata,tls,asn,tcp_delay,speed
    EXPECT_EQ(f.size(), 9u) << line;
    if (f.size() == 9) stored.insert(f[1] + " " + f[2] + " " + f[5] + " " + f[4] + " " + f[6] + " " + f[3]);
  }
  return stored;
}

const std::string kScan =
    "quarlo-server scan -db sqlite:scan.db -ranges ranges -asn 64512 -sample 8 -allow-reserved "
    "-trace-host \"$LAB_SPEEDTEST_HOST\" -portcheck-host \"$LAB_PORTCHECK_HOST\"";

TEST(Scan, TheFarmsRangesGiveTheCatalogueOfTheTruth) {
  REQUIRE_LAB();
  const std::string script = "cat > ranges &&\n" + kScan +
                             " > scan.out 2>&1; echo $? > scan.status\n"
                             "quarlo-server export candidates catalogue.csv -db sqlite:scan.db > export.out 2>&1\n";
  const auto run = runInLab("e2e-scan", "e2e-list", {"sh", "-c", script}, {kRanges});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(run.file("scan.status"), "0\n") << run.file("scan.out");
  // 16 addresses on 13 ports, 198.19.20.5:8080 once.
  EXPECT_NE(run.file("scan.out").find("scanned 208 addresses and ports"), std::string::npos) << run.file("scan.out");
  EXPECT_EQ(storedCatalogue(run.file("catalogue.csv")), expectedCatalogue(run))
      << run.file("scan.out") << run.file("export.out");
}

// The network shifts under a stored catalogue: two addresses move to other data centres and two
// die. A refresh takes the moves at once and removes the dead after -drop-after misses in a row.
TEST(Scan, RefreshFollowsDataCentresThatMoveAndDropsAddressesThatDie) {
  REQUIRE_LAB();
  const std::string refresh = kScan + " -refresh -drop-after 2";
  const std::string script =
      "cat > ranges &&\n" + kScan +
      " > scan.out 2>&1 &&\n"
      "quarlo-lab-tool alter \"$LAB_STATE\" move 198.19.20.1 SIN move 2001:2::20:1 NRT kill 198.19.21.2 "
      "kill 198.19.22.3 &&\n" +
      refresh +
      " > refresh1.out 2>&1 &&\n"
      "quarlo-server export candidates after1.csv -db sqlite:scan.db > /dev/null &&\n" +
      refresh +
      " > refresh2.out 2>&1 &&\n"
      "quarlo-server export candidates after2.csv -db sqlite:scan.db > /dev/null\n";
  const auto run = runInLab("e2e-refresh", "e2e-list", {"sh", "-c", script}, {kRanges});
  ASSERT_EQ(run.status, 0) << run.labLog << run.file("scan.out") << run.file("refresh1.out")
                           << run.file("refresh2.out");
  const std::map<std::string, std::string> moved = {{"198.19.20.1", "SIN"}, {"2001:2::20:1", "NRT"}};
  EXPECT_EQ(storedCatalogue(run.file("after1.csv")), expectedCatalogue(run, moved)) << run.file("refresh1.out");
  EXPECT_EQ(storedCatalogue(run.file("after2.csv")), expectedCatalogue(run, moved, {"198.19.21.2", "198.19.22.3"}))
      << run.file("refresh2.out");
  EXPECT_NE(run.file("refresh2.out").find("2 removed from the catalogue"), std::string::npos)
      << run.file("refresh2.out");
}

// A lab whose catalogue is scanned (as the demo's is) scans while every edge is healthy, so every
// edge is listed; the faults come on afterwards and the tool drops or keeps each faulty edge as
// the truth says, exactly as with an imported catalogue.
TEST(Scan, FaultsTurnedOnAfterTheScanMeetTheToolAsPlanned) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-scanned", "e2e-scanned", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  std::size_t faulty = 0;
  for (const auto& e : run.edges) faulty += !e.faults.empty();
  ASSERT_GE(faulty, 10u);
  EXPECT_NE(run.log("scan").find(": 40 working"), std::string::npos) << run.log("scan");
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), /*ws*/ false);
}

}  // namespace
}  // namespace quarlo::e2e
