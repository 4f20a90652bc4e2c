// Finding the API server: the system resolver, the DNS-over-HTTPS fallback with its pause,
// the default endpoint when both fail, and the race between instances.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// Seconds in the selection-time line ("线路检测耗时: 10.2s", "1m2.5s", "812.4ms").
double selectionSeconds(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("线路检测耗时: ([0-9hm.]+[a-zµ]*s)"))) return -1;
  std::string t = m[1];
  double total = 0;
  std::smatch part;
  const std::regex unit("^([0-9.]+)(h|ms|µs|ns|m|s)");
  while (std::regex_search(t, part, unit)) {
    const double v = std::stod(part[1]);
    const std::string u = part[2];
    total += u == "h"    ? v * 3600
             : u == "m"  ? v * 60
             : u == "s"  ? v
             : u == "ms" ? v / 1e3
             : u == "µs" ? v / 1e6
                         : v / 1e9;
    t = part.suffix();
  }
  return total;
}

// The lines of `out` that hold one of `needles`, in the order they come.
std::vector<std::string> linesWith(const std::string& out, const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) found.push_back(n);
  return found;
}

const std::string kSrvFailed = "查询SRV记录失败: 尝试修改DNS服务器 推荐修改为 114.114.114.114";
const std::string kTryDoh = "使用DoH尝试获取解析";
const std::string kNoRecord = "无法获取解析，请检查网络连接";

TEST(Discovery, FallsBackToDnsOverHttpsAfterTheResolverFails) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-doh", "e2e-doh", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  EXPECT_EQ(linesWith(run.out, {kSrvFailed, kTryDoh, kNoRecord}), (std::vector<std::string>{kSrvFailed, kTryDoh}))
      << run.out;
  const double seconds = selectionSeconds(run.out);
  EXPECT_GE(seconds, 10.0) << "the failed lookup costs a 10 s pause";
  EXPECT_LT(seconds, 14.0);
  const std::string dns = run.log("dns");
  EXPECT_GT(countLines(dns, "udp 198.18.0.1 type 33 _quarlo-"), 0u);
  EXPECT_EQ(countLines(dns, "doh 198.18.0.1 type 33 _quarlo-"), 1u) << dns;
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /as\" 200"), 1u);
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), false);
}

TEST(Discovery, UsesTheDefaultEndpointWhenNeitherLookupAnswers) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-nodns", "e2e-nodns", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const std::string unpack = "Failed to unpack DNS response";
  EXPECT_EQ(linesWith(run.out, {kSrvFailed, kTryDoh, unpack, kNoRecord}),
            (std::vector<std::string>{kSrvFailed, kTryDoh, unpack, kNoRecord}))
      << run.out;
  // An empty list needs no race: the default endpoint is taken without the race's failure line.
  EXPECT_EQ(countLines(run.out, "线路检测失败将尝试使用默认线路"), 0u);
  EXPECT_EQ(run.log("api-api1").find("\"GET"), std::string::npos) << "the SRV-listed instance was never found";
  for (const char* path : {"/version", "/as", "/ip?ASN=0&Port=0&IATA=0"})
    EXPECT_EQ(countLines(run.log("api-fallback"), std::string("\"GET ") + path + "\" 200"), 1u) << path;
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), false);
}

TEST(Discovery, RaceTakesTheFastestInstanceAndTheResolverRetriesOverTcp) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-race", "e2e-race", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  EXPECT_EQ(countLines(run.log("api-fast"), "\"GET /as\" 200"), 1u) << run.out;
  for (const char* slower : {"api-slow", "api-mid"}) {
    EXPECT_EQ(countLines(run.log(slower), "\"GET /as\""), 0u) << slower;
    EXPECT_EQ(countLines(run.log(slower), "\"GET /version\""), 0u) << slower;
  }
  // The truncated UDP answer made the resolver ask again over TCP and take all five entries.
  const std::string dns = run.log("dns");
  EXPECT_GT(countLines(dns, "(truncated)"), 0u) << dns;
  EXPECT_GT(countLines(dns, "tcp 198.18.0.1 type 33 _quarlo-"), 0u) << dns;
  EXPECT_GT(countLines(dns, "NOERROR, 5 answers"), 0u) << dns;
  // The race ends with the fastest answer; it does not wait for the slow or silent instances.
  EXPECT_LT(selectionSeconds(run.out), 1.0) << run.out;
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), false);
}

}  // namespace
}  // namespace quarlo::e2e
