// A whole test run (after its targets and table are settled) against fake edges.
#include <build_settings.hpp>

#include <map>
#include <set>
#include <sstream>

#include <sys/resource.h>

#include <unistd.h>

#include "child.hpp"
#include "edge_farm.hpp"
#include "fake_edge.hpp"
#include "fixture.hpp"
#include "quarlo/progress.hpp"
#include "run.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;

const std::string kProbeLabel = "连通性检测: ";
const std::string kSpeedLabel = "下载测速:   ";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The bar line without its elapsed seconds, which depend on the machine's pace.
std::string withoutSeconds(const std::string& line) { return line.substr(0, line.rfind(' ') + 1); }

// Terminal columns of a UTF-8 text whose wide characters are all three-byte CJK ones.
std::size_t columns(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    n += len == 3 ? 2 : 1;
    i += len;
  }
  return n;
}

struct Outcome {
  std::vector<model::Result> results;
  std::vector<std::string> printed;
};

class Run : public EngineTest {
 protected:
  // `threads` 0: the engine's default, a worker per hardware thread.
  Outcome run(std::vector<model::IpInfo> candidates, std::int64_t max, std::int64_t speedtest, Targets targets,
              std::size_t threads = 0, RunTexts texts = {}) {
    RunConfig config = config_;
    config.max = max;
    config.speedtest = speedtest;
    config.threads = threads;
    console().take();
    RunPlan plan{.config = config, .targets = std::move(targets), .texts = std::move(texts)};
    auto passed = test::runAwaitable(testCandidates(std::move(candidates), std::move(plan), table_, out()));
    return {resultsOf(std::move(passed)), lines(console().take())};
  }
  LocationTable table_ = sampleTable();
  Targets targets_{.download = std::string(settings::kSpeedtestHost) + "/__down?bytes=20000",
                   .trace = std::string(settings::kSpeedtestHost),
                   .portcheck = std::string(settings::kPortcheckHost)};
};

TEST_F(Run, WithMaxOneProbesRunOneAfterAnotherInListOrder) {
  FakeEdges edges;
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 5; ++i) {
    const std::string address = "127.0.51." + std::to_string(i);
    const auto port = i == 3 ? closedPort(address) : edges.add(address);
    candidates.push_back(candidate(address, port, false));
  }
  const auto [results, printed] = run(candidates, 1, 0, targets_);

  // Every request of one probe comes before any request of the next.
  std::vector<std::string> order;
  for (const auto& r : edges.requests())
    if (order.empty() || order.back() != r.localAddress) order.push_back(r.localAddress);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.51.1", "127.0.51.2", "127.0.51.4", "127.0.51.5"}));

  // Without a speed phase: ranked by connect time, no downloads, the speed bar stays at 0%.
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_LE(results[i - 1].TcpDuration, results[i].TcpDuration);
  for (const auto& r : results) EXPECT_EQ(r.DownloadSpeed, 0);
  for (const auto& r : edges.requests()) EXPECT_NE(r.target, "/__down?bytes=20000");
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(withoutSeconds(printed[0]), withoutSeconds(renderBar(kProbeLabel, 5, 5, 0s)));
  EXPECT_EQ(withoutSeconds(printed[1]), withoutSeconds(renderBar(kSpeedLabel, 0, 4, 0s)));
  // Both bars start in the same column.
  for (const auto& line : printed) EXPECT_EQ(columns(line.substr(0, line.find('['))), 13u) << line;
}

TEST_F(Run, MoreSpeedWorkersThanSlotsNeverDownloadMoreThanMaxAtOnce) {
  FakeEdges edges;
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 6; ++i) {
    // About 0.2 s to 0.6 s per download, each edge at its own pace.
    TestReply body;
    body.streamBytes = 20000;
    body.bytesPerSecond = 20000u * static_cast<unsigned>(i) * 5 / 6;
    const std::string address = "127.0.52." + std::to_string(i);
    candidates.push_back(candidate(address, edges.add(address, edgeWith(&FakeEdge::download, always(body))), false));
  }
  const auto [results, printed] = run(candidates, 2, 5, targets_);

  EXPECT_EQ(edges.server().peakConcurrent("/__down?bytes=20000"), 2u);
  EXPECT_LE(edges.server().peakConcurrent("/cdn-cgi/trace"), 2u);
  ASSERT_EQ(results.size(), 6u);
  // Ranked by speed, fastest first: the edges' paces in reverse.
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_GT(results[i].DownloadSpeed, 0);
    EXPECT_EQ(results[i].Ip, "127.0.52." + std::to_string(6 - i));
  }
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(withoutSeconds(printed[1]), withoutSeconds(renderBar(kSpeedLabel, 6, 6, 0s)));
}

TEST_F(Run, NothingPassingEndsWithTheMessageAndNoSpeedBar) {
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 3; ++i)
    candidates.push_back(
        candidate("127.0.53." + std::to_string(i), closedPort("127.0.53." + std::to_string(i)), false));
  const auto [results, printed] = run(candidates, 50, 5, targets_);
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(withoutSeconds(printed[0]), withoutSeconds(renderBar(kProbeLabel, 3, 3, 0s)));
  EXPECT_EQ(printed[1], "没有可用IP");
}

// A caller with words of its own (the server's scan) sees its label, and no bar or line it did not ask for.
TEST_F(Run, ACallersOwnWordsAndOnlyTheBarsItAsksFor) {
  FakeEdges edges;
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 3; ++i) {
    const std::string address = "127.0.58." + std::to_string(i);
    candidates.push_back(candidate(address, i == 2 ? closedPort(address) : edges.add(address), false));
  }
  RunTexts texts;
  texts.probeLabel = "probes";
  texts.speedLabel = std::nullopt;
  texts.noUsableAddress.clear();
  const struct {
    std::vector<model::IpInfo> candidates;
    std::int64_t speedtest;
    std::size_t passing;
  } cases[] = {
      {candidates, 0, 2},
      {candidates, 2, 2},  // speed is measured, without a bar
      {{candidates[1]}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [results, printed] = run(c.candidates, 50, c.speedtest, targets_, 0, texts);
    EXPECT_EQ(results.size(), c.passing);
    for (const auto& r : results) EXPECT_EQ(r.DownloadSpeed > 0, c.speedtest > 0) << r.Ip;
    const auto n = static_cast<std::int64_t>(c.candidates.size());
    ASSERT_EQ(printed.size(), 1u) << ::testing::PrintToString(printed);
    EXPECT_EQ(withoutSeconds(printed[0]), withoutSeconds(renderBar("probes", n, n, 0s)));
  }
}

TEST_F(Run, HundredsOfCandidatesShareTheSlotPoolOnAnyNumberOfThreads) {
  // One loop, and more worker loops than this machine may have cores: the same outcome, down to
  // every field of the result rows but the measured times (and the edges' ports, which are
  // picked afresh for each run).
  std::map<std::size_t, std::map<std::string, std::string>> rows;
  for (const std::size_t threads : {1u, 4u}) {
    FakeEdges edges;
    std::vector<model::IpInfo> candidates;
    std::set<std::string> passing;
    for (int i = 0; i < 300; ++i) {
      const std::string address = "127.0." + std::to_string(54 + i / 200) + "." + std::to_string(1 + i % 200);
      if (i % 3 == 2) {
        candidates.push_back(candidate(address, closedPort(address), i % 2 == 0));
      } else {
        // A trace that takes a moment, so that probes meet at the edges however slow the build.
        FakeEdge slowTrace;
        const std::string colo = i % 2 == 0 ? "HKG" : "LAX";
        slowTrace.trace = [colo](const TestRequest& r) {
          TestReply reply = test::traceReply(r, colo);
          reply.delay = 20ms;
          return reply;
        };
        candidates.push_back(candidate(address, edges.add(address, slowTrace), false));
        passing.insert(address);
      }
    }
    std::map<std::string, std::int64_t> ports;
    for (const auto& c : candidates) ports[c.IP] = c.Port;
    const auto [results, printed] = run(candidates, 100, 3, targets_, threads);
    std::set<std::string> kept;
    for (const auto& r : results) {
      kept.insert(r.Ip);
      EXPECT_GT(r.DownloadSpeed, 0) << r.Ip;
      EXPECT_EQ(r.Port, ports[r.Ip]) << r.Ip;
      rows[threads][r.Ip] = std::to_string(r.SourcePort) + "," + (r.TLS ? "true" : "false") + "," + r.DataCenter + "," +
                            r.Region + "," + r.Country + "," + r.City;
    }
    EXPECT_EQ(results.size(), 200u) << threads;
    EXPECT_EQ(kept, passing) << threads;
    EXPECT_TRUE(std::is_sorted(results.begin(), results.end(),
                               [](const auto& a, const auto& b) { return a.DownloadSpeed > b.DownloadSpeed; }));
    EXPECT_LE(edges.server().peakConcurrent("/cdn-cgi/trace"), 100u) << threads;
    EXPECT_GT(edges.server().peakConcurrent("/cdn-cgi/trace"), 1u) << "probes ran side by side";
    ASSERT_EQ(printed.size(), 2u) << threads;
    EXPECT_EQ(withoutSeconds(printed[0]), withoutSeconds(renderBar(kProbeLabel, 300, 300, 0s)));
    EXPECT_EQ(withoutSeconds(printed[1]), withoutSeconds(renderBar(kSpeedLabel, 200, 200, 0s)));
  }
  EXPECT_EQ(rows[1], rows[4]);
  // The rows carry what the edges said: the data centre and its place from the table.
  const std::string& lax = rows[4]["127.0.54.2"];  // candidate 1: LAX
  EXPECT_EQ(lax, "40000,false,LAX,North America,US,Los Angeles");
  const std::string& hkg = rows[4]["127.0.54.1"];  // candidate 0: HKG
  EXPECT_EQ(hkg, "40000,false,HKG,Asia Pacific,HK,Hong Kong");
}

// A download target whose request cannot even be built (Beast refuses a Host field this long)
// is a failed measurement: every row stays, with speed 0.
TEST_F(Run, ASpeedTargetThatCannotBeRequestedKeepsEveryRow) {
  FakeEdges edges;
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 3; ++i) {
    const std::string address = "127.0.56." + std::to_string(i);
    candidates.push_back(candidate(address, edges.add(address), false));
  }
  const Targets unbuildable{.download = std::string(70000, 'h') + ".test/__down?bytes=1",
                            .trace = targets_.trace,
                            .portcheck = targets_.portcheck};
  const auto [results, printed] = run(candidates, 3, 2, unbuildable);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.DownloadSpeed, 0) << r.Ip;
  ASSERT_EQ(printed.size(), 2u) << "nothing unexpected to report";
}

// The soft descriptor limit is `soft` while this lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit limit{soft, saved_.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The number the next descriptor would get: a soft limit at it leaves none to spare.
rlim_t nextDescriptor() {
  const int next = dup(0);
  close(next);
  return static_cast<rlim_t>(next);
}

// A desktop's usual 1,024 descriptors, or fewer, must not turn working edges into dead ones.
TEST_F(Run, ALowDescriptorLimitSlowsTheRunButKeepsEveryEdge) {
  // Edges slow enough to answer that every probe the pool lets start is open at once.
  FakeEdge slow;
  slow.trace = [](const TestRequest& r) {
    TestReply reply = test::traceReply(r, "HKG");
    reply.delay = 300ms;
    return reply;
  };
  const test::EdgeFarm farm(300, false, 2500, slow);
  std::vector<model::IpInfo> candidates;
  for (int i = 0; i < 300; ++i) candidates.push_back(candidate(test::EdgeFarm::address(i), farm.port(i), false));
  const DescriptorLimit limit(256);
  const auto [results, printed] = run(candidates, 300, 0, targets_);
  EXPECT_EQ(results.size(), 300u);
  ASSERT_EQ(printed.size(), 2u) << "no shortage to report";
}

TEST_F(Run, ConnectionsRefusedForWantOfDescriptorsAreReportedNotHidden) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own memory checks open pipes, which a process without descriptors cannot";
#endif
  const test::EdgeFarm farm(4, false);
  std::vector<model::IpInfo> candidates;
  for (int i = 0; i < 4; ++i) candidates.push_back(candidate(test::EdgeFarm::address(i), farm.port(i), false));
  RunConfig config = config_;
  config.max = 1;
  config.speedtest = 0;
  // The event loop takes its own descriptors first (a timer makes it open them all).
  boost::asio::io_context io;
  boost::asio::steady_timer warmUp(io);
  RunPlan plan{.config = config, .targets = targets_};
  auto done =
      boost::asio::co_spawn(io, testCandidates(candidates, std::move(plan), table_, out()), boost::asio::use_future);
  {
    // Not one descriptor to spare: every connect fails for the process's sake, not the edge's.
    const DescriptorLimit limit(nextDescriptor());
    io.run();
  }
  EXPECT_TRUE(done.get().empty());
  const auto printed = lines(console().take());
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[1],
            "4 个连接因本进程可用的文件描述符不足而未能建立,相关地址的结果不完整 (请提高 ulimit -n 或减小 -max)");
  EXPECT_EQ(printed[2], "没有可用IP");
}

TEST_F(Run, EachResultComesWithTheCandidateItCameFrom) {
  // The ranking reorders the addresses and a dropped one leaves a gap: the candidate beside each
  // Result must still be its own, with the fields the Result does not carry.
  FakeEdges edges;
  std::vector<model::IpInfo> candidates;
  for (int i = 1; i <= 6; ++i) {
    const std::string address = "127.0.59." + std::to_string(i);
    model::IpInfo c = candidate(address, i == 4 ? closedPort(address) : edges.add(address), false);
    c.Asn = 1000 + i;
    c.IATA = "OLD" + std::to_string(i);
    candidates.push_back(std::move(c));
  }
  for (const std::int64_t speedtest : {0, 2}) {
    RunConfig config = config_;
    config.max = 3;
    config.speedtest = speedtest;
    RunPlan plan{.config = config, .targets = targets_};
    const auto passed = test::runAwaitable(testCandidates(candidates, std::move(plan), table_, out()));
    ASSERT_EQ(passed.size(), 5u) << speedtest;
    std::set<std::string> seen;
    for (const auto& p : passed) {
      const auto& from = p.candidate;
      const auto& result = p.result;
      const int i = std::stoi(result.Ip.substr(result.Ip.rfind('.') + 1));
      EXPECT_EQ(from.IP, result.Ip) << speedtest;
      EXPECT_EQ(from.Port, result.Port) << result.Ip;
      EXPECT_EQ(from.Asn, 1000 + i) << result.Ip;
      EXPECT_EQ(from.IATA, "OLD" + std::to_string(i)) << result.Ip;
      EXPECT_EQ(result.DataCenter, "HKG") << result.Ip;
      seen.insert(result.Ip);
    }
    EXPECT_EQ(seen.size(), 5u) << "each address once";
    EXPECT_FALSE(seen.contains("127.0.59.4")) << "the closed port is dropped";
  }
}

TEST(PlanRun, QuarloThreadsUnlessTheConfigNamesACount) {
  const char* saved = std::getenv("QUARLO_THREADS");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  const struct {
    const char* setting;
    std::size_t configured, planned;
  } cases[] = {{nullptr, 0, 0}, {"3", 0, 3}, {"3", 2, 2}, {"x", 0, 0}, {"1025", 0, 0}};
  for (const auto& c : cases) {
    if (c.setting) setenv("QUARLO_THREADS", c.setting, 1);
    else unsetenv("QUARLO_THREADS");
    RunConfig config;
    config.threads = c.configured;
    std::ostringstream printed;
    net::Console console(printed);
    EXPECT_EQ(planRun(config, {}, {}, console).config.threads, c.planned) << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(printed.str(), "") << "50 probes fit in any limit this machine starts a test with";
  }
  if (restore) setenv("QUARLO_THREADS", restore->c_str(), 1);
  else unsetenv("QUARLO_THREADS");
}

// The soft open-file limit is raised as far as the hard one allows; a run that still does not
// fit says so in one line, in its caller's words.
TEST(PlanRun, RaisesTheOpenFileLimitOrSaysFewerProbesRunAtOnce) {
  rlimit current{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < 4096) GTEST_SKIP() << "a hard limit below 4096";
  RunConfig config;
  config.threads = 1;
  config.max = 1000;
  const std::uint64_t needed = descriptorsFor(config);
  ASSERT_LT(needed, 4096u);
  RunTexts texts;
  texts.fewDescriptorsBefore = "limit ";
  texts.fewDescriptorsAfter = ": fewer at once";
  const struct {
    const char* name;
    rlim_t soft, hard;
    std::int64_t max;
    std::string printed;
    rlim_t softAfter;  // 0: the run's need
  } cases[] = {
      {"room under the hard limit", 64, 4096, 1000, "", 0},
      {"a hard limit below the need", 200, 200, 1000, "limit 200: fewer at once\n", 200},
      {"already enough", 1024, 1024, 50, "", 1024},
  };
  for (const auto& c : cases) {
    const auto child = test::runInChild(
        [&] {
          RunConfig asked = config;
          asked.max = c.max;
          std::ostringstream printed;
          net::Console console(printed);
          planRun(asked, {}, texts, console);
          rlimit after{};
          getrlimit(RLIMIT_NOFILE, &after);
          return std::to_string(after.rlim_cur) + "\n" + printed.str();
        },
        c.soft, c.hard);
    ASSERT_EQ(child.status, 0) << c.name << ": " << child.text;
    const auto lines = child.text.substr(child.text.find('\n') + 1);
    EXPECT_EQ(lines, c.printed) << c.name;
    EXPECT_EQ(std::stoull(child.text), c.softAfter == 0 ? needed : c.softAfter) << c.name;
  }
}

}  // namespace
}  // namespace quarlo::engine
