// The engine's entry: how it picks its targets, loads the table and hands back the ranking.
#include <build_settings.hpp>

#include <fstream>
#include <sstream>

#include "api/api.hpp"
#include "fixture.hpp"
#include "quarlo/quarlo.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;

const std::string kTraceHost = "tr.edge.test";
const std::string kDownloadHost = "dl.edge.test";
const std::string kPresent = "本地 locations.json 已存在,无需重新下载";
const std::string kTable = R"([{"iata":"HKG","cca2":"HK","region":"Asia Pacific","city":"Hong Kong"}])";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What an API operation printed and gave, for comparing with what the engine shows of it.
template <class T>
std::pair<std::string, test::Split<T>> direct(boost::asio::awaitable<Expected<T>> op, test::CapturedConsole& console) {
  console.take();
  auto outcome = test::split(test::runAwaitable(std::move(op)));
  return {console.take(), std::move(outcome)};
}

class QuarloRun : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::ofstream("locations.json") << kTable;
  }
  // Two TLS edges that serve every host these tests name.
  std::vector<model::IpInfo> edges(FakeEdge edge = {}) {
    std::vector<model::IpInfo> out;
    for (const std::string address : {"127.0.81.1", "127.0.81.2"})
      out.push_back(candidate(address, edges_.add(address, edge), true));
    return out;
  }
  struct Ran {
    test::Split<std::vector<model::Result>> outcome;
    std::vector<std::string> printed;
  };
  Ran run(std::vector<model::IpInfo> candidates, std::int64_t max = 50, std::int64_t speedtest = 5) {
    RunConfig config = config_;
    config.max = max;
    config.speedtest = speedtest;
    console().take();
    auto outcome = test::split(test::runAwaitable(Quarlo(std::move(candidates), config, client())));
    return {std::move(outcome), lines(console().take())};
  }
  // The hosts and targets the edges were asked for, as "host target".
  std::set<std::string> asked() const {
    std::set<std::string> out;
    for (const auto& r : edges_.requests()) out.insert(test::requestHost(r) + " " + r.target);
    return out;
  }

  FakeEdges edges_{tlsEdges(
      {kTraceHost, kDownloadHost, std::string(settings::kSpeedtestHost), std::string(settings::kPortcheckHost)})};
};

TEST_F(QuarloRun, TargetsGivenAsOptionsAreUsedWithoutAskingTheServer) {
  serve(500, "must not be asked");
  config_.url = kDownloadHost + "/blob?bytes=4096";
  config_.tcpurl = kTraceHost;
  const auto ran = run(edges());
  ASSERT_FALSE(ran.outcome.err) << *ran.outcome.err;
  EXPECT_TRUE(server().requests().empty());
  ASSERT_EQ(ran.outcome.value.size(), 2u);
  for (const auto& r : ran.outcome.value) {
    EXPECT_EQ(r.City, "Hong Kong");
    EXPECT_GT(r.DownloadSpeed, 0);
  }
  EXPECT_TRUE(asked().contains(kTraceHost + " /cdn-cgi/trace"));
  EXPECT_TRUE(asked().contains(kDownloadHost + " /blob?bytes=4096"));
  ASSERT_EQ(ran.printed.size(), 3u);
  EXPECT_EQ(ran.printed[0], kPresent);
  EXPECT_TRUE(ran.printed[1].starts_with("连通性检测:  [") && ran.printed[1].find("100%") != std::string::npos);
  EXPECT_TRUE(ran.printed[2].starts_with("下载测速:    [") && ran.printed[2].find("100%") != std::string::npos);
}

TEST_F(QuarloRun, TheServerNamesTheTargets) {
  serveWith(test::TestHttpServer::Options{}, [](const TestRequest& r) {
    if (r.target == "/speed") return reply(200, kDownloadHost + "/from-server?bytes=2048");
    if (r.target == "/tcpurl") return reply(200, kTraceHost);
    return reply(404, "");
  });
  const auto ran = run(edges());
  ASSERT_FALSE(ran.outcome.err);
  EXPECT_EQ(ran.outcome.value.size(), 2u);
  EXPECT_TRUE(asked().contains(kTraceHost + " /cdn-cgi/trace"));
  EXPECT_TRUE(asked().contains(kDownloadHost + " /from-server?bytes=2048"));
  EXPECT_EQ(ran.printed.front(), kPresent);
}

TEST_F(QuarloRun, WhenTheServerFailsTheBuiltInTargetsAreUsed) {
  serve(500, "trouble");
  const auto [speedPrinted, speed] = direct(client().SpeedUrl(), console());
  const auto [tracePrinted, trace] = direct(client().TcpUrl(), console());
  ASSERT_TRUE(speed.err && trace.err);

  const std::string speedHost(settings::kSpeedtestHost);
  const auto small = edgeWith(&FakeEdge::download, always(reply(200, std::string(4096, 'd'))));
  const auto ran = run(edges(small));
  ASSERT_FALSE(ran.outcome.err);
  EXPECT_EQ(ran.outcome.value.size(), 2u);
  std::string expected = speedPrinted + "无法获取测速URL,使用默认URL, " + *speed.err + "\n" + tracePrinted +
                         "无法获取TCPURL,使用默认TCPURL, " + *trace.err + "\n" + kPresent + "\n";
  std::string printed;
  for (std::size_t i = 0; i + 2 < ran.printed.size(); ++i) printed += ran.printed[i] + "\n";
  EXPECT_EQ(printed, expected);
  EXPECT_TRUE(asked().contains(speedHost + " /cdn-cgi/trace"));
  EXPECT_TRUE(asked().contains(speedHost + " /__down?bytes=500000000"));
}

TEST_F(QuarloRun, ALocationTableFailureEndsTheRunBeforeAnyProbe) {
  std::filesystem::remove("locations.json");
  serve(500, "trouble");
  config_.url = kDownloadHost + "/blob";
  config_.tcpurl = kTraceHost;
  const auto [fetchPrinted, fetch] = direct(client().Locations(), console());
  ASSERT_TRUE(fetch.err);

  const auto ran = run(edges());
  ASSERT_TRUE(ran.outcome.err);
  EXPECT_EQ(*ran.outcome.err, *fetch.err);
  EXPECT_TRUE(ran.outcome.value.empty());
  EXPECT_TRUE(edges_.requests().empty());
  std::string printed;
  for (const auto& line : ran.printed) printed += line + "\n";
  EXPECT_EQ(printed, "本地 locations.json 不存在\n正在从后端下载 locations.json\n" + fetchPrinted) << "no bar is shown";
}

TEST(WorkerThreads, ADecimalCountFromOneTo1024ElseTheDefault) {
  const struct {
    const char* setting;
    std::size_t threads;
  } cases[] = {{nullptr, 0}, {"1", 1}, {"4", 4}, {"1024", 1024}, {"0", 0},   {"1025", 0},
               {"-2", 0},    {"", 0},  {"x", 0}, {" 2", 0},      {"0x4", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(workerThreads(c.setting), c.threads) << (c.setting ? c.setting : "(unset)");
}

TEST(OwnTargets, TheOptionsOwnElseTheBuiltInOnes) {
  const std::string speedHost(settings::kSpeedtestHost);
  RunConfig config;
  Targets t = ownTargets(config);
  EXPECT_EQ(t.download, speedHost + "/__down?bytes=500000000");
  EXPECT_EQ(t.trace, speedHost);
  EXPECT_EQ(t.portcheck, std::string(settings::kPortcheckHost));
  config.url = kDownloadHost + "/blob";
  config.tcpurl = kTraceHost;
  t = ownTargets(config);
  EXPECT_EQ(t.download, kDownloadHost + "/blob");
  EXPECT_EQ(t.trace, kTraceHost);
}

TEST(RunConfigOfOptions, IataFiltersTheTracesOnlyInARunFromAList) {
  const struct {
    std::string list, iata, dataCenter;
  } cases[] = {{"", "HKG", ""}, {"", "0", ""}, {"mine.txt", "0", ""}, {"mine.txt", "HKG", "HKG"}, {"-", "LAX", "LAX"}};
  for (const auto& c : cases) {
    model::Options o;
    o.list = c.list;
    o.iata = c.iata;
    EXPECT_EQ(runConfig(o).rules.dataCenter, c.dataCenter) << c.list << " " << c.iata;
  }
}

}  // namespace
}  // namespace quarlo::engine
