// Whole runs of quarlo in the lab: which addresses it keeps, in which order, with which
// data centres, compared with the lab's ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

TEST(Ranking, UnattendedRunKeepsTheWorkingEdgesRankedBySpeed) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-unattended", "e2e-basic", {"quarlo", "-gui=false"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  bool hasSpeed = false;
  const auto rows = run.csv("AS0-0-0.csv", &hasSpeed);
  EXPECT_TRUE(hasSpeed);
  expectRowsMatchTruth(run, rows, /*ws*/ false);

  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_GE(rows[i].speedMBs, rows[i + 1].speedMBs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TrueEdge* e = run.edge(rows[i].ip, rows[i].port);
    if (!e) continue;
    // The edge paces its body: a measurement can fall short of the bandwidth, never exceed it much.
    EXPECT_LE(rows[i].speedMBs, e->bandwidthMBs * 1.1) << rows[i].ip;
    EXPECT_GT(rows[i].speedMBs, 0) << rows[i].ip;
    // A short download through a long path spends much of its time in TCP's slow start, so
    // only an edge that is both much faster and no farther away must come first.
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const TrueEdge* later = run.edge(rows[j].ip, rows[j].port);
      if (later && later->bandwidthMBs >= 3 * e->bandwidthMBs && later->rttMs <= e->rttMs)
        ADD_FAILURE() << rows[j].ip << " (" << later->bandwidthMBs << " MB/s, " << later->rttMs
                      << " ms) is ranked below " << rows[i].ip << " (" << e->bandwidthMBs << " MB/s, " << e->rttMs
                      << " ms)";
    }
  }

  // Discovery went through the system resolver, and the faster instance won the race.
  EXPECT_EQ(countLines(run.out, "使用DoH"), 0u) << run.out;
  EXPECT_GT(countLines(run.log("dns"), "udp 198.18.0.1 type 33 _quarlo-"), 0u);
  EXPECT_EQ(countLines(run.log("dns"), "doh "), 0u);
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /ping\""), 1u);
  EXPECT_EQ(countLines(run.log("api-api2"), "\"GET /ping\""), 1u);
  for (const char* path :
       {"/version", "/as", "/port", "/iata", "/ip?ASN=0&Port=0&IATA=0", "/speed", "/tcpurl", "/locations"}) {
    EXPECT_EQ(countLines(run.log("api-api1"), std::string("\"GET ") + path + "\" 200"), 1u) << path;
    EXPECT_EQ(countLines(run.log("api-api2"), std::string("\"GET ") + path), 0u) << path;
  }
  EXPECT_EQ(countLines(run.out, "当前版本为:V0.1.12,最新版本:V0.1.12"), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "线路检测耗时: "), 1u);
}

TEST(Run, InteractiveFilterNarrowsTheCandidates) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-interactive", "e2e-basic", {"quarlo", "-speedtest", "0"}, {"13335 443 HKG\n"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  EXPECT_EQ(countLines(run.out, "输入AS、Port和IATA中间使用空格进行分割(不传入的参数填0)"), 1u) << run.out;
  EXPECT_NE((run.log("api-api1") + run.log("api-api2")).find("\"GET /ip?ASN=13335&Port=443&IATA=HKG\" 200"),
            std::string::npos);
  const auto rows = run.csv("AS13335-443-HKG.csv");
  std::set<std::string> want, got;
  for (const auto& e : run.expected())
    if (e.asn == 13335 && e.port == 443 && e.iata == "HKG") want.insert(e.ip);
  for (const auto& r : rows) got.insert(r.ip);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 3u) << "the scenario changed: the test wants three HKG edges on 443";
}

TEST(Ranking, WithoutSpeedTestRanksByConnectTimeAndKeepsIpv6Edges) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-nospeed", "e2e-basic", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  bool hasSpeed = true;
  const auto rows = run.csv("AS0-0-0.csv", &hasSpeed);
  EXPECT_FALSE(hasSpeed) << "no speed was measured, so the file has nine columns";
  expectRowsMatchTruth(run, rows, false);
  // Ranked by connect time. Against the truth, only addresses whose round trips lie close
  // together may swap places: quarlo times the connect on its event loop, which a busy machine
  // wakes late, giving connects that completed meanwhile the same time (ties sort either way).
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_LE(rows[i].tcpMs, rows[i + 1].tcpMs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TrueEdge* a = run.edge(rows[i].ip, rows[i].port);
    for (std::size_t j = i + 1; a && j < rows.size(); ++j) {
      const TrueEdge* b = rows[j].tcpMs == rows[i].tcpMs ? nullptr : run.edge(rows[j].ip, rows[j].port);
      if (b) {
        EXPECT_LE(a->rttMs, b->rttMs + 25) << rows[i].ip << " is ranked above " << rows[j].ip;
      }
    }
  }
  std::size_t v6 = 0;
  for (const auto& r : rows) v6 += r.ip.find(':') != std::string::npos && r.ip.find('[') == std::string::npos;
  EXPECT_EQ(v6, 2u) << "both IPv6 edges are kept, written without brackets";
  // No download was made.
  EXPECT_EQ(run.log("edges").find("/__down"), std::string::npos);
}

TEST(Run, WebSocketVerdictDropsEdgesWithABrokenEcho) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-ws", "e2e-basic", {"quarlo", "-gui=false", "-speedtest", "0", "-ws"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const auto rows = run.csv("AS0-0-0.csv");
  expectRowsMatchTruth(run, rows, /*ws*/ true);
  std::size_t dropped = 0;
  for (const auto& e : run.expected(false)) dropped += !e.passesWs;
  EXPECT_EQ(dropped, 3u) << "the scenario changed: the test wants three edges with a broken echo";
}

TEST(Run, TargetOptionsReplaceTheServersTargets) {
  REQUIRE_LAB();
  const auto run =
      runInLab("e2e-targets", "e2e-basic",
               {"quarlo", "-gui=false", "-tcpurl", "trace.lab.test", "-url", "trace.lab.test/__down?bytes=400000"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const auto rows = run.csv("AS0-0-0.csv");
  expectRowsMatchTruth(run, rows, false);
  const std::string edges = run.log("edges");
  EXPECT_GT(countLines(edges, " GET trace.lab.test/cdn-cgi/trace"), 0u);
  EXPECT_EQ(countLines(edges, "/cdn-cgi/trace"), countLines(edges, " GET trace.lab.test/cdn-cgi/trace"));
  EXPECT_EQ(countLines(edges, "/__down"), countLines(edges, " GET trace.lab.test/__down?bytes=400000"));
  EXPECT_EQ(countLines(edges, "/__down"), rows.size());
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /speed\""), 0u);
  EXPECT_EQ(countLines(run.log("api-api1"), "\"GET /tcpurl\""), 0u);
}

}  // namespace
}  // namespace quarlo::e2e
