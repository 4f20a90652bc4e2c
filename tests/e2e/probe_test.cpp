// The probe's behaviour through the real binary: sending from a chosen interface, and edges
// that misbehave in every way the lab knows, all ending within a probe's bound.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// Two runs in one lab: from the client's interface, then (in a directory of its own) from an
// interface that has no IPv4 address, where every probe says so, nothing is kept and the run
// ends as the dialogue's fatal "all addresses failed" case.
TEST(Probe, InterfaceOptionSendsFromItsIpv4AddressSoIpv6EdgesDrop) {
  REQUIRE_LAB();
  const std::string script =
      "quarlo -gui=false -speedtest 0 -i lab0 || exit $?\n"
      "echo '#### second run'\n"
      "ip tuntap add dev v4less mode tun && ip link set v4less up || exit 120\n"
      "mkdir v4less && cd v4less && quarlo -gui=false -speedtest 0 -i v4less\n"
      "echo \"#### second run ended with $?\"\n";
  const auto run = runInLab("e2e-iface", "e2e-basic", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const std::size_t split = run.out.find("#### second run");
  ASSERT_NE(split, std::string::npos) << run.out;
  const std::string first = run.out.substr(0, split), second = run.out.substr(split);

  const auto rows = run.csv("AS0-0-0.csv");
  std::set<std::string> want, got;
  for (const auto& e : run.expected())
    if (!e.ipv6()) want.insert(e.ip);
  for (const auto& r : rows) got.insert(r.ip);
  EXPECT_EQ(got, want);
  EXPECT_EQ(countLines(first, "无法获取网卡IP"), 0u);

  EXPECT_EQ(countLines(second, "无法获取网卡IP,无法测试TCP延迟"), run.edges.size()) << second;
  EXPECT_EQ(countLines(second, "没有可用IP"), 1u) << second;
  EXPECT_EQ(countLines(second, "所有IP均无效,五秒后关闭"), 1u) << second;
  EXPECT_EQ(countLines(second, "#### second run ended with 1"), 1u) << second;
}

// Seconds of the connectivity phase from its final bar line ("连通性检测: [===] 100% 3s").
int connectivitySeconds(const std::string& out) {
  static const std::regex bar("连通性检测: +\\[[^\\]]*\\] +100% ([0-9]+)s");
  int last = -1;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), bar); it != std::sregex_iterator(); ++it)
    last = std::stoi((*it)[1]);
  return last;
}

TEST(Probe, EveryFaultyEdgeIsDroppedWithinOneProbesBound) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-faults", "e2e-faults", {"quarlo", "-gui=false", "-max", "50", "-ws"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const auto rows = run.csv("AS0-0-0.csv");
  expectRowsMatchTruth(run, rows, /*ws*/ true);
  // All probes run at once, so the phase lasts as long as the slowest probe: at most 1 s to
  // connect, 2 s for the trace, three source-port attempts of 1 s + 5 s and 1.5 s for the
  // WebSocket check.
  const int seconds = connectivitySeconds(run.out);
  ASSERT_GE(seconds, 0) << run.out;
  EXPECT_LE(seconds, 22) << run.out;
  // The edge whose port check keeps failing still passes, with the source port unknown.
  bool sawUnknownPort = false;
  for (const auto& r : rows) {
    const TrueEdge* e = run.edge(r.ip, r.port);
    sawUnknownPort = sawUnknownPort || (e && e->has("portcheck_fail:5"));
  }
  EXPECT_TRUE(sawUnknownPort);
}

}  // namespace
}  // namespace quarlo::e2e
