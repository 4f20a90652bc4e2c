// The lab's own rules: which host an SRV target stands for, and which edges should pass.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tool/plan.hpp"
#include "tool/plan_files.hpp"
#include "tool/report.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarlo::lab {
namespace {

TEST(Plan, SrvTargetHostDropsTheFinalCharacterAndEveryDotIp) {
  const std::pair<const char*, const char*> cases[] = {
      {"api1.ip.quarlo.net.", "api1.quarlo.net"},
      {".", ""},
      {"a.ip.ip.b.", "a.b"},                  // both occurrences go
      {"ipa.quarlo.net.", "ipa.quarlo.net"},  // no dot before "ip": kept
      {"a.ipfoo.x.", "afoo.x"},               // textual: the letters after "ip" stay
      {"a.ip.example.com", "a.example.co"},   // the last character goes whatever it is
  };
  for (const auto& [target, host] : cases) EXPECT_EQ(srvTargetHost(target), host) << target;
}

TEST(Plan, WhichEdgesPassTheProbe) {
  struct Case {
    std::vector<std::string> faults;
    bool tls;
    double rtt;
    bool passes, passesWs;
    std::int64_t sourcePort;
  };
  const std::vector<Case> cases = {
      {{}, true, 40, true, true, 443},
      {{"bad_echo"}, true, 40, true, false, 443},
      {{"no_echo"}, false, 40, true, false, 443},
      {{"wrong_cert"}, true, 40, false, false, 443},
      {{"wrong_cert"}, false, 40, true, true, 443},  // a plain edge shows no certificate
      {{"reset"}, true, 40, false, false, 443},
      {{"slow_trace_body"}, false, 40, false, false, 443},
      {{"chunk_size_endless"}, true, 40, false, false, 443},
      {{"chunk_ext_endless"}, false, 40, false, false, 443},
      {{"trailer_endless"}, true, 40, true, true, 443},  // only the download meets it
      {{"portcheck_fail:2"}, true, 40, true, true, 443},
      {{"portcheck_fail:3"}, true, 40, true, true, 0},  // three attempts, all refused
      {{}, true, 600, false, false, 443},               // handshake and request take longer than the trace's 1 s
      {{}, false, 600, true, false, 443},               // the WebSocket check's 1.5 s are not enough
  };
  for (const auto& c : cases) {
    EdgePlan e;
    e.faults = c.faults;
    e.tls = c.tls;
    e.rttMs = c.rtt;
    e.sourcePort = 443;
    SCOPED_TRACE((c.faults.empty() ? std::string("healthy") : c.faults[0]) + (c.tls ? " tls " : " plain ") +
                 std::to_string(c.rtt));
    EXPECT_EQ(e.passes(), c.passes);
    EXPECT_EQ(e.passesWs(), c.passesWs);
    EXPECT_EQ(e.expectedSourcePort(), c.sourcePort);
  }
}

// A scenario file with `edges` (JSON) and an empty location table, in the test's temporary directory.
std::string scenarioWith(const std::string& edges) {
  const std::string path = testing::TempDir() + "/lab-plan-scenario.json";
  std::ofstream(path, std::ios::binary) << R"({"locations": [], "edges": )" << edges << "}";
  return path;
}

BuildSettings someSettings() {
  BuildSettings s;
  s.apiHost = "api.lab.test";
  s.srvDomain = "lab.test";
  s.srvToken = "t";
  s.dohResolver = "198.19.0.54";
  s.speedtestHost = "speed.lab.test";
  s.portcheckHost = "port.lab.test";
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Plan, ABlockIsOneEdgeThatAnswersOnEveryAddressOfIt) {
  const auto plan = makePlan(scenarioWith(R"([{"block": "2001:2::b:0/120", "colo": "HKG", "tls": false,
                                               "port": 2052, "rtt_ms": 20},
                                              {"ip": "198.19.20.1", "colo": "NRT", "rtt_ms": 10}])"),
                             someSettings(), "");
  ASSERT_EQ(plan.edges.size(), 2u);
  const EdgePlan& block = plan.edges[0];
  EXPECT_TRUE(block.isBlock());
  EXPECT_FALSE(block.candidate) << "the API server lists addresses, not blocks";
  const auto addresses = edgeAddresses(block);
  ASSERT_EQ(addresses.size(), 256u);
  EXPECT_EQ(addresses.front(), "2001:2::b:0");
  EXPECT_EQ(addresses.back(), "2001:2::b:ff");
  EXPECT_EQ(edgeAddresses(plan.edges[1]), std::vector<std::string>{"198.19.20.1"});

  const std::string dir = testing::TempDir() + "/lab-plan-block";
  std::filesystem::create_directories(dir);
  writePlan(plan, dir);
  const std::string rules = slurp(dir + "/wire.rules");
  // Each address of the block keeps the block's delay on the wire.
  for (const auto& a : {"2001:2::b:0 ", "2001:2::b:7f ", "2001:2::b:ff "})
    EXPECT_NE(rules.find(std::string("\n") + a + "10.000\n"), std::string::npos) << a;
  EXPECT_EQ(rules.find("2001:2::b:100 "), std::string::npos);
  EXPECT_NE(slurp(dir + "/net.batch").find("route add local 2001:2::b:0/120 dev lo\n"), std::string::npos);
  EXPECT_NE(slurp(dir + "/edges.json").find(R"("ip":"2001:2::b:0/120")"), std::string::npos);
  EXPECT_EQ(slurp(dir + "/candidates.json").find("2001:2::b:"), std::string::npos);
}

// Jitter and loss go to the wire with a seed of the edge's own, so two edges alike still draw
// apart and a run repeats; an edge without them keeps the plain rule; the truth keeps the base RTT.
TEST(Plan, JitterAndLossReachTheWireWithASeedPerEdge) {
  const auto plan = makePlan(scenarioWith(R"([{"ip": "198.19.20.1", "colo": "HKG", "rtt_ms": 20, "jitter_ms": 5},
                                              {"ip": "198.19.20.2", "colo": "HKG", "rtt_ms": 20, "loss_pct": 30},
                                              {"ip": "198.19.20.3", "colo": "HKG", "rtt_ms": 20, "loss_pct": 30},
                                              {"ip": "198.19.20.4", "colo": "HKG", "rtt_ms": 20}])"),
                             someSettings(), "");
  const std::string dir = testing::TempDir() + "/lab-plan-jitter";
  std::filesystem::create_directories(dir);
  writePlan(plan, dir);
  const std::string rules = slurp(dir + "/wire.rules");
  EXPECT_NE(rules.find("\n198.19.20.1 10.000 jitter=5.000 loss=0.000 seed=1\n"), std::string::npos) << rules;
  EXPECT_NE(rules.find("\n198.19.20.2 10.000 jitter=0.000 loss=30.000 seed=2\n"), std::string::npos) << rules;
  EXPECT_NE(rules.find("\n198.19.20.3 10.000 jitter=0.000 loss=30.000 seed=3\n"), std::string::npos) << rules;
  EXPECT_NE(rules.find("\n198.19.20.4 10.000\n"), std::string::npos) << rules;
  const boost::json::value truth = boost::json::parse(slurp(dir + "/truth.json"));
  const auto& edges = truth.at("edges").as_array();
  EXPECT_EQ(edges[0].at("rtt_ms").to_number<double>(), 20);
  EXPECT_EQ(edges[0].at("jitter_ms").to_number<double>(), 5);
  EXPECT_EQ(edges[1].at("loss_pct").to_number<double>(), 30);
  EXPECT_EQ(edges[3].at("loss_pct").to_number<double>(), 0);

  for (const char* edges : {R"([{"colo": "HKG", "jitter_ms": -1}])", R"([{"colo": "HKG", "loss_pct": 101}])"})
    EXPECT_EXIT(makePlan(scenarioWith(edges), someSettings(), ""), testing::ExitedWithCode(1), "loss_pct") << edges;
  EXPECT_EXIT(makePlan(scenarioWith(R"([{"ip": "198.19.20.1", "port": 443, "colo": "HKG", "loss_pct": 5},
                                        {"ip": "198.19.20.1", "port": 80, "tls": false, "colo": "HKG"}])"),
                       someSettings(), ""),
              testing::ExitedWithCode(1), "disagree on delay, jitter, loss");
}

TEST(Plan, BlocksThatCannotWorkAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"block": "2001:2::b:0/111", "colo": "HKG", "port": 2052}])", "must be a /112 to a /128"},
      {R"([{"block": "2001:2::b:1/120", "colo": "HKG", "port": 2052}])", "has host bits set"},
      {R"([{"block": "198.19.5.0/24", "colo": "HKG", "port": 2052}])", "is not an IPv6 address/prefix"},
      {R"([{"block": "2001:2::b:0", "colo": "HKG", "port": 2052}])", "is not an IPv6 address/prefix"},
      {R"([{"block": "2001:3::/120", "colo": "HKG", "port": 2052}])", "outside the lab's block"},
      {R"([{"block": "2001:2::b:0/120", "ip": "2001:2::b:1", "colo": "HKG", "port": 2052}])", "not both"},
      {R"([{"block": "2001:2::b:0/120", "colo": "HKG", "port": 443}])", "cannot use port 53 or 443"},
      // The block's listener takes its port on every address; its addresses are its own.
      {R"([{"block": "2001:2::b:0/120", "colo": "HKG", "port": 2052},
          {"ip": "198.19.20.1", "colo": "HKG", "port": 2052}])",
       "needs port 2052 to itself"},
      {R"([{"block": "2001:2::b:0/120", "colo": "HKG", "port": 2052},
          {"ip": "2001:2::b:80", "colo": "HKG", "port": 80}])",
       "2001:2::b:80 overlaps the block"},
      {R"([{"block": "2001:2::b:0/120", "colo": "HKG", "port": 2052},
          {"block": "2001:2::c:0/120", "colo": "HKG", "port": 2053}])",
       "one block at most"},
  };
  for (const auto& [edges, message] : cases)
    EXPECT_EXIT(makePlan(scenarioWith(edges), someSettings(), ""), testing::ExitedWithCode(1), message) << edges;
}

// A scanned catalogue is built on a healthy farm: the farm and the wire start without the planned
// faults (edges.json and wire.rules keep them for later), and the scan is told the listed
// addresses with their AS numbers. An imported catalogue starts with the faults on.
TEST(Plan, AScannedCatalogueStartsOnAHealthyFarm) {
  for (const std::string catalogue : {"scan", "import"}) {
    SCOPED_TRACE(catalogue);
    Plan plan;
    plan.catalogue = catalogue;
    plan.settings.dohResolver = "198.19.0.54";
    const auto edge = [](const char* ip, std::vector<std::string> faults, bool candidate) {
      EdgePlan e;
      e.ip = ip;
      e.port = 443;
      e.colo = "HKG";
      e.rttMs = 20;
      e.asn = 64512;
      e.faults = std::move(faults);
      e.candidate = candidate;
      return e;
    };
    plan.edges = {edge("198.19.1.1", {}, true), edge("198.19.1.2", {"blackhole"}, true),
                  edge("198.19.1.3", {"refused"}, false)};
    const std::string dir = ::testing::TempDir() + "plan-" + catalogue;
    std::filesystem::create_directories(dir);
    writePlan(plan, dir);
    const bool scan = catalogue == "scan";
    EXPECT_NE(slurp(dir + "/wire.rules").find("198.19.1.2 drop"), std::string::npos);
    EXPECT_EQ(slurp(dir + "/wire.live.rules").find("198.19.1.2 drop") != std::string::npos, !scan);
    EXPECT_NE(slurp(dir + "/edges.json").find("\"refused\""), std::string::npos);
    EXPECT_EQ(slurp(dir + "/edges.live.json").find("\"refused\"") != std::string::npos, !scan);
    EXPECT_EQ(slurp(dir + "/ranges"), scan ? "198.19.1.1 asn=64512\n198.19.1.2 asn=64512\n" : "");
    EXPECT_NE(slurp(dir + "/lab.env").find("LAB_CATALOGUE=" + catalogue + "\n"), std::string::npos);
  }
}

TEST(Report, SpearmanRanksWithTies) {
  EXPECT_DOUBLE_EQ(spearman({1, 2, 3, 4}, {10, 20, 30, 40}), 1.0);
  EXPECT_DOUBLE_EQ(spearman({1, 2, 3, 4}, {4, 3, 2, 1}), -1.0);
  // Ties share their mean rank: x ranks 1.5 1.5 3 4 against 1 2 3 4.
  EXPECT_NEAR(spearman({5, 5, 7, 9}, {1, 2, 3, 4}), 0.9486832980505138, 1e-12);
  EXPECT_TRUE(std::isnan(spearman({1}, {1})));
  EXPECT_TRUE(std::isnan(spearman({3, 3, 3}, {1, 2, 3})));
}

TEST(Report, ResultFileReader) {
  const std::string path = testing::TempDir() + "/lab-report.csv";
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  std::vector<CsvRow> rows;
  bool speed = false;
  write(
      "\xEF\xBB\xBF"
      "a,b,c,d,e,f,g,h,i,j\n198.19.1.1,443,443,true,HKG,Asia Pacific,HK,Hong "
      "Kong,12,3.50\n2001:2::1,80,0,false,MFM,,,,40,0.00\n");
  EXPECT_EQ(readResultCsv(path, rows, speed), "");
  EXPECT_TRUE(speed);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].ip, "2001:2::1");
  EXPECT_EQ(rows[1].city, "");
  EXPECT_EQ(rows[0].tcpMs, 12);
  EXPECT_DOUBLE_EQ(rows[0].speedMBs, 3.5);
  write("a,b,c,d,e,f,g,h,i\n");
  EXPECT_NE(readResultCsv(path, rows, speed), "") << "no byte-order mark";
  write(
      "\xEF\xBB\xBF"
      "a,b,c,d,e,f,g,h,i\n198.19.1.1,443,443,true,HKG\n");
  EXPECT_NE(readResultCsv(path, rows, speed), "") << "a short row";
}

}  // namespace
}  // namespace quarlo::lab
