// Runs from the user's own list (-f): straight to the engine, without an API server, from a file
// and from standard input; a bad list refused before anything is sent; ranges sampled alike.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// Every kind of entry, with comments, repeats, an edge that fails its probe and an address where
// there is no edge. With -sample 2 the /30 gives both its hosts.
const std::string kList =
    "# edges found last week\n"
    "198.19.20.1:443\n"
    "198.19.20.1                 # the same: -port 0 means 443\n"
    "198.19.20.2:2053\n"
    "198.19.20.3:80\n"
    "198.19.20.4:8080\n"
    "198.19.20.5:8080 tls\n"
    "198.19.20.6                 # its trace is wrong: dropped\n"
    "198.19.20.99                # no edge there\n"
    "\n"
    "[2001:2::20:1]:443\n"
    "[2001:2:0::20:2]:2052\n"
    "198.19.21.0/30 asn=13335\n"
    "198.19.21.1:443             # inside the block above\n";

const std::set<std::string> kListed = {"198.19.20.1 443",  "198.19.20.2 2053", "198.19.20.3 80",   "198.19.20.4 8080",
                                       "198.19.20.5 8080", "198.19.20.6 443",  "2001:2::20:1 443", "2001:2::20:2 2052",
                                       "198.19.21.1 443",  "198.19.21.2 443"};

bool listed(const TrueEdge& e) { return kListed.contains(e.ip + " " + std::to_string(e.port)); }

std::string shellStatus(const LabOutput& run, const std::string& name) {
  std::string s = run.file(name);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(List, AListIsTestedWithoutAnyServerFromAFileAndFromStandardInput) {
  REQUIRE_LAB();
  // The lab's logs of every server the tool could reach, in bytes, around the bad list's run.
  const std::string logBytes = "cat \"$LAB_STATE\"/dns.log \"$LAB_STATE\"/api-*.log \"$LAB_STATE\"/edges.log | wc -c";
  const std::string script =
      "cp " + std::string(QUARLO_SOURCE_DIR) +
      "/lab/data/locations.json . && cat > edges.txt &&\n"
      "printf '198.19.20.1\\n198.19.20.300\\n# fine\\n198.19.20.2 fast\\n[198.19.20.3]:80\\n\\n' > bad.txt &&\n"
      "before=$(" +
      logBytes +
      ")\n"
      "quarlo -f bad.txt > bad.out; echo $? > bad.status\n"
      "echo $before $(" +
      logBytes +
      ") > bad.logs\n"
      "quarlo -f edges.txt -sample 2 -url \"$LAB_SPEEDTEST_HOST/__down?bytes=400000\" > file.out; echo $? > "
      "file.status\n"
      "quarlo -f - -sample 2 -speedtest 0 -gui < edges.txt > stdin.out; echo $? > stdin.status\n";
  const auto run = runInLab("e2e-list", "e2e-list", {"sh", "-c", script}, {kList});
  ASSERT_EQ(run.status, 0) << run.labLog;

  // The bad list: every malformed line named, status 2, nothing sent.
  EXPECT_EQ(shellStatus(run, "bad.status"), "2");
  EXPECT_EQ(run.file("bad.out"),
            "地址列表第 2 行有误: \"198.19.20.300\" is not an address, address:port or CIDR block\n"
            "地址列表第 4 行有误: unknown word \"fast\" (an address may be followed by tls, plain and asn=N)\n"
            "地址列表第 5 行有误: \"[198.19.20.3]:80\" is not an address, address:port or CIDR block\n"
            "地址列表有误,未进行任何检测\n");
  std::istringstream logs(run.file("bad.logs"));
  long before = -1, after = -2;
  logs >> before >> after;
  EXPECT_EQ(before, after) << "a server saw traffic from a refused list";

  // From the file: exactly the listed edges that work, each once, complete with location and speed.
  EXPECT_EQ(shellStatus(run, "file.status"), "0") << run.file("file.out");
  const std::string out = run.file("file.out");
  EXPECT_EQ(countLines(out, "地址列表: 11 个地址待检测"), 1u) << out;
  EXPECT_EQ(countLines(out, "本地 locations.json 已存在,无需重新下载"), 1u) << out;
  bool hasSpeed = false;
  const auto rows = run.csv("list-edges.txt.csv", &hasSpeed);
  EXPECT_TRUE(hasSpeed);
  expectRowsMatchTruth(run, rows, /*ws*/ false, listed);
  EXPECT_EQ(rows.size(), 9u) << "the scenario changed: nine of the listed edges work";
  for (const auto& r : rows) EXPECT_GT(r.speedMBs, 0) << r.ip;

  // From standard input: the same addresses, and -gui changes nothing.
  EXPECT_EQ(shellStatus(run, "stdin.status"), "0") << run.file("stdin.out");
  const auto fromStdin = run.csv("list-stdin.csv");
  expectRowsMatchTruth(run, fromStdin, false, listed);

  // No API server was asked anything, not even found: no SRV lookup, no race, no notice.
  for (const std::string name : {"file.out", "stdin.out"}) {
    EXPECT_EQ(countLines(run.file(name), "线路检测耗时"), 0u) << name;
    EXPECT_EQ(countLines(run.file(name), "当前版本为"), 0u) << name;
    EXPECT_EQ(countLines(run.file(name), "ASN信息"), 0u) << name;
  }
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET "), 0u) << run.log("api-api1");
  EXPECT_EQ(countLines(run.log("api-api1"), "\"POST "), 0u);
  EXPECT_EQ(countLines(run.log("dns"), "198.18.0.1"), 0u) << run.log("dns");
}

TEST(List, ARangeGivesTheSameAddressesOnEveryRunAndFetchesTheTableOnce) {
  REQUIRE_LAB();
  // Every address of the /29 is an edge, so the result shows exactly what was sampled. No
  // locations.json: the first run finds the server for it, the second reads the stored file.
  const std::string run1 = "quarlo -f ranges.txt -sample 3 -speedtest 0 > first.out; echo $? > first.status\n";
  const std::string script = "printf '198.19.22.0/29\\n' > ranges.txt\n" + run1 +
                             "mv result/list-ranges.txt.csv result/first.csv\n"
                             "quarlo -f ranges.txt -sample 3 -speedtest 0 > second.out; echo $? > second.status\n";
  const auto run = runInLab("e2e-list-range", "e2e-list", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(shellStatus(run, "first.status"), "0") << run.file("first.out");
  EXPECT_EQ(shellStatus(run, "second.status"), "0") << run.file("second.out");

  std::set<std::string> first, second;
  for (const auto& r : run.csv("first.csv")) first.insert(r.ip);
  for (const auto& r : run.csv("list-ranges.txt.csv")) second.insert(r.ip);
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.contains("198.19.22.0")) << "the network address";
  EXPECT_FALSE(first.contains("198.19.22.7")) << "the broadcast address";
  // Only the sampled addresses were probed at all.
  for (int host = 0; host < 8; ++host) {
    const std::string ip = "198.19.22." + std::to_string(host);
    const bool probed = countLines(run.log("edges"), ip + ":443 ") > 0;
    EXPECT_EQ(probed, first.contains(ip)) << ip;
  }

  // The table came from the server, found once and asked for nothing else.
  EXPECT_EQ(countLines(run.file("first.out"), "线路检测耗时"), 1u) << run.file("first.out");
  EXPECT_EQ(countLines(run.file("first.out"), "当前版本为"), 0u);
  EXPECT_EQ(countLines(run.file("second.out"), "线路检测耗时"), 0u) << run.file("second.out");
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /locations\" 200"), 1u) << run.log("api-api1");
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /"), countLines(run.log("api-api1"), "\"GET /ping\"") + 1);
  for (const auto& r : run.csv("first.csv")) {
    EXPECT_EQ(r.dataCenter, "HKG");
    EXPECT_EQ(r.city, labLocations().at("HKG").city);
  }
}

}  // namespace
}  // namespace quarlo::e2e
