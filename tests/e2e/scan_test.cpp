// `quarlo-server scan` over the edge farm's ranges: the catalogue it stores is the lab's truth,
// every working address with its data centre, TLS and source port, and no other.
#include <gtest/gtest.h>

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

TEST(Scan, TheFarmsRangesGiveTheCatalogueOfTheTruth) {
  REQUIRE_LAB();
  const std::string script =
      "cat > ranges &&\n"
      "quarlo-server scan -db sqlite:scan.db -ranges ranges -asn 64512 -sample 8 -allow-reserved "
      "-trace-host \"$LAB_SPEEDTEST_HOST\" -portcheck-host \"$LAB_PORTCHECK_HOST\" > scan.out 2>&1; "
      "echo $? > scan.status\n"
      "quarlo-server export candidates catalogue.csv -db sqlite:scan.db > export.out 2>&1\n";
  const auto run = runInLab("e2e-scan", "e2e-list", {"sh", "-c", script}, {kRanges});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(run.file("scan.status"), "0\n") << run.file("scan.out");
  // 16 addresses on 13 ports, 198.19.20.5:8080 once.
  EXPECT_NE(run.file("scan.out").find("scanned 208 addresses and ports"), std::string::npos) << run.file("scan.out");

  std::set<std::string> expected;
  for (const auto& e : run.expected())
    if (scanned(e)) {
      const std::int64_t asn = e.ip.starts_with("2001:") ? 209242 : e.ip.starts_with("198.19.20.") ? 13335 : 64512;
      expected.insert(e.ip + " " + std::to_string(e.port) + " " + (e.tls ? "true" : "false") + " " + e.colo + " " +
                      std::to_string(asn) + " " + std::to_string(e.expectedSourcePort));
    }
  ASSERT_FALSE(expected.empty());
  std::set<std::string> stored;
  std::istringstream csv(run.file("catalogue.csv"));
  std::string line;
  std::getline(csv, line);  // the header
  for (; std::getline(csv, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = split(line);  // uuid,ip,port,source_port,iata,tls,asn,tcp_delay,speed
    ASSERT_EQ(f.size(), 9u) << line;
    stored.insert(f[1] + " " + f[2] + " " + f[5] + " " + f[4] + " " + f[6] + " " + f[3]);
  }
  EXPECT_EQ(stored, expected) << run.file("scan.out") << run.file("export.out");
}

}  // namespace
}  // namespace quarlo::e2e
