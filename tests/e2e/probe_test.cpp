// The probe's behaviour through the real binary: sending from a chosen interface, and edges
// that misbehave in every way the lab knows, all ending within a probe's bound.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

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

// Seconds of a phase from its final bar line ("连通性检测: [===] 100% 3s"), -1 when it has none.
int phaseSeconds(const std::string& out, const std::string& label) {
  const std::regex bar(label + ": +\\[[^\\]]*\\] +100% ([0-9]+)s");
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
  const int seconds = phaseSeconds(run.out, "连通性检测");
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

// Edges whose chunk framing never ends: in the trace reply (chunk-size line, extension) the
// address is lost; after the download's whole body (the trailer) the address is kept and the
// bytes that came count. Either way the client stops reading at its buffer's bound, so no phase
// waits for a time limit and each edge got little of its endless framing across. Then, from the
// same namespace, a HEAD and a GET sent on one connection to a healthy edge: the HEAD reply has
// headers only, so the GET reply follows it directly.
TEST(Probe, EndlessChunkFramingIsDroppedInTheTraceAndCountedInTheDownload) {
  REQUIRE_LAB();
  const std::string request =
      "%s /cdn-cgi/trace HTTP/1.1\r\nHost: trace.lab.test\r\nUser-Agent: Mozilla/5.0\r\nConnection: %s\r\n\r\n";
  const std::string script =
      "quarlo -gui=false || exit $?\n"
      "echo '#### head'\n"
      "exec 3<>/dev/tcp/198.19.1.100/80 || exit 121\n"
      "printf '" +
      request + request +
      "' HEAD keep-alive GET close >&3\n"
      "timeout 5 cat <&3\n";
  const auto run = runInLab("e2e-hostile", "e2e-hostile", {"bash", "-c", script});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const auto rows = run.csv("AS0-0-0.csv");
  expectRowsMatchTruth(run, rows, /*ws*/ false);
  std::size_t hostile = 0;
  for (const auto& e : run.edges) hostile += e.has("chunk_size_endless") || e.has("chunk_ext_endless");
  EXPECT_EQ(hostile, 4u) << "the scenario changed";
  EXPECT_EQ(rows.size(), 4u) << "the two healthy edges and the two whose download trailer never ends";

  // A probe's bound is 1 s to connect and 2 s for the trace; a download here is 1 MB at 20 MB/s,
  // far from its 5 s limit.
  const int probing = phaseSeconds(run.out, "连通性检测"), downloading = phaseSeconds(run.out, "下载测速");
  ASSERT_GE(probing, 0) << run.out;
  ASSERT_GE(downloading, 0) << run.out;
  EXPECT_LE(probing, 4) << run.out;
  EXPECT_LE(downloading, 3) << run.out;
  std::size_t trailers = 0;
  for (const auto& r : rows) {
    const TrueEdge* e = run.edge(r.ip, r.port);
    if (!e || !e->has("trailer_endless")) continue;
    ++trailers;
    // Measured to the end of the body, not to the download's 5 s limit (which would give 0.19 MB/s).
    EXPECT_GT(r.speedMBs, 0.5) << r.ip;
    EXPECT_LE(r.speedMBs, e->bandwidthMBs * 1.1) << r.ip;
  }
  EXPECT_EQ(trailers, 2u);

  // Six endless replies (four traces, two downloads), each cut off early by the client.
  std::size_t framings = 0;
  std::istringstream edges(run.log("edges"));
  for (std::string line; std::getline(edges, line);) {
    const auto at = line.find(" endless framing: ");
    if (at == std::string::npos) continue;
    ++framings;
    EXPECT_LT(std::stoull(line.substr(at + 18)), 32ull << 20) << line;
  }
  EXPECT_EQ(framings, 6u) << run.log("edges");

  const std::string head = run.out.substr(std::min(run.out.find("#### head\n"), run.out.size()));
  static const std::regex pair(
      "#### head\n"
      "HTTP/1.1 200 OK\r\n(?:[^\r\n]+\r\n)*?Content-Length: ([0-9]+)\r\n(?:[^\r\n]+\r\n)*\r\n"
      "HTTP/1.1 200 OK\r\n(?:[^\r\n]+\r\n)*?Content-Length: ([0-9]+)\r\n(?:[^\r\n]+\r\n)*\r\n"
      "(fl=[\\s\\S]*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, pair)) << head;
  EXPECT_EQ(m[1].str(), m[2].str()) << "the HEAD reply names the length of the GET reply's body";
  EXPECT_EQ(std::to_string(m[3].length()), m[2].str()) << head;
}

}  // namespace
}  // namespace quarlo::e2e
