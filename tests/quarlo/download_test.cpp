// The download speed measurement against fake edges.
#include <build_settings.hpp>

#include "fake_edge.hpp"
#include "fixture.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;

const std::string kTarget = std::string(settings::kSpeedtestHost) + "/__down?bytes=500000000";

TEST(KibPerSecond, IsBytesOverSecondsOver1024) {
  EXPECT_DOUBLE_EQ(kibPerSecond(1024, 500ms), 2.0);
  EXPECT_DOUBLE_EQ(kibPerSecond(52'428'800, 5s), 10240.0);
  EXPECT_DOUBLE_EQ(kibPerSecond(3 * 1024, std::chrono::nanoseconds(1'500'000'000)), 2.0);
  EXPECT_DOUBLE_EQ(kibPerSecond(0, 5s), 0.0);
  EXPECT_DOUBLE_EQ(kibPerSecond(1024, std::chrono::nanoseconds(0)), 0.0);
}

class Download : public EngineTest {};

TEST_F(Download, MeasuresWhatArrivesUntilTheFiveSecondCut) {
  FakeEdges plain, tls(tlsEdges());
  TestReply small = reply(404, std::string(1024, 'n'));
  small.delay = 500ms;
  // 10 MiB/s for ever: the 5 s limit cuts it after about 52,428,800 bytes.
  TestReply paced;
  paced.endless = true;
  paced.bytesPerSecond = 10u << 20;
  TestReply stalled;
  stalled.stall = true;
  TestReply closed;
  closed.closeWithoutReply = true;
  struct Case {
    const char* name;
    FakeEdges& edges;
    test::FakeEdge edge;
    double low, high;
  } cases[] = {
      {"a 1,024-byte error page after 0.5 s", plain, edgeWith(&FakeEdge::download, always(small)), 1.8, 2.0},
      {"the same over TLS", tls, edgeWith(&FakeEdge::download, always(small)), 1.7, 2.0},
      {"a paced endless body", plain, edgeWith(&FakeEdge::download, always(paced)), 9700, 10300},
      {"a paced endless body over TLS", tls, edgeWith(&FakeEdge::download, always(paced)), 9700, 10300},
      {"an empty body", plain, edgeWith(&FakeEdge::download, always(reply(200, ""))), 0, 0},
      {"no headers within 5 s", plain, edgeWith(&FakeEdge::download, always(stalled)), 0, 0},
      {"a connection closed without a reply", plain, edgeWith(&FakeEdge::download, always(closed)), 0, 0},
  };
  std::vector<boost::asio::awaitable<double>> tasks;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string address = "127.0.41." + std::to_string(i + 1);
    const auto port = cases[i].edges.add(address, cases[i].edge);
    tasks.push_back(getDownloadSpeed(address, port, &cases[i].edges == &tls, kTarget, from(""), nullptr));
  }
  tasks.push_back(getDownloadSpeed("127.0.41.99", closedPort("127.0.41.99"), false, kTarget, from(""), nullptr));
  std::chrono::steady_clock::duration took{};
  const auto speeds = runAll(std::move(tasks), &took);
  EXPECT_EQ(console().take(), "") << "failures are not reported";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_GE(speeds[i], cases[i].low) << cases[i].name;
    EXPECT_LE(speeds[i], cases[i].high) << cases[i].name;
  }
  EXPECT_EQ(speeds.back(), 0) << "refused";
  EXPECT_LT(took, 6500ms);

  for (auto* edges : {&plain, &tls}) {
    const auto requests = edges->requests();
    ASSERT_FALSE(requests.empty());
    expectEngineRequest(requests.front(), "/__down?bytes=500000000", std::string(settings::kSpeedtestHost),
                        edges == &tls);
  }
}

TEST_F(Download, ATargetThatFormsNoUrlGivesZeroWithoutConnecting) {
  FakeEdges plain;
  const auto port = plain.add("127.0.42.1");
  std::vector<boost::asio::awaitable<double>> tasks;
  tasks.push_back(getDownloadSpeed("127.0.42.1", port, false, "speed test/file", {}, nullptr));
  tasks.push_back(getDownloadSpeed("127.0.42.1", port, false, "", {}, nullptr));
  tasks.push_back(getDownloadSpeed("127.0.42.1", port, true, "host:99999/x", {}, nullptr));
  for (double speed : runAll(std::move(tasks))) EXPECT_EQ(speed, 0);
  EXPECT_EQ(plain.server().connections(), 0u);
}

TEST_F(Download, AnInterfaceWithoutAnAddressIsReportedOnEveryMeasurement) {
  FakeEdges plain;
  const auto port = plain.add("127.0.43.1");
  const Dialer missing = from("qnosuchif0");
  std::vector<boost::asio::awaitable<double>> tasks;
  tasks.push_back(getDownloadSpeed("127.0.43.1", port, false, kTarget, missing, nullptr));
  tasks.push_back(getDownloadSpeed("127.0.43.1", port, false, kTarget, missing, nullptr));
  const auto speeds = runAll(std::move(tasks));
  EXPECT_EQ(console().take(), "无法获取网卡IP,无法测试TCP延迟\n无法获取网卡IP,无法测试TCP延迟\n");
  EXPECT_EQ(speeds, (std::vector<double>{0, 0}));
  EXPECT_EQ(plain.server().connections(), 0u);

  // Bound to the loopback interface's address the measurement runs.
  std::vector<boost::asio::awaitable<double>> bound;
  bound.push_back(getDownloadSpeed("127.0.43.1", port, false,
                                   std::string(settings::kSpeedtestHost) + "/__down?bytes=4096", from("lo"), nullptr));
  EXPECT_GT(runAll(std::move(bound)).front(), 0);
}

TEST_F(Download, OverTlsItWaitsForAHandshakeSlotAndItsClockStartsThen) {
  // The loop's only handshake slot is busy for a second: the TLS download waits for it and its
  // speed counts from then on, while a plain download needs no slot at all. A 1 KiB reply paced
  // over 0.5 s reads at about 2 KiB/s either way, where the second of waiting would halve it.
  FakeEdges plain, tls(tlsEdges());
  TestReply paced = reply(200, std::string(1024, 'x'));
  paced.delay = 500ms;
  const auto plainPort = plain.add("127.0.44.1", edgeWith(&FakeEdge::download, always(paced)));
  const auto tlsPort = tls.add("127.0.44.2", edgeWith(&FakeEdge::download, always(paced)));
  boost::asio::io_context io;
  SlotPool slots(io.get_executor(), 1);
  holdSlot(io, slots, 1s);
  const auto start = std::chrono::steady_clock::now();
  struct Measured {
    double speed = -1;
    std::chrono::steady_clock::duration took{};
  } overPlain, overTls;
  auto measure = [&](std::string ip, std::uint16_t port, bool secure, Measured& into) {
    boost::asio::co_spawn(io, getDownloadSpeed(std::move(ip), port, secure, kTarget, {}, &slots),
                          [&into, start](std::exception_ptr, double speed) {
                            into = {speed, std::chrono::steady_clock::now() - start};
                          });
  };
  measure("127.0.44.1", plainPort, false, overPlain);
  measure("127.0.44.2", tlsPort, true, overTls);
  io.run_for(10s);
  EXPECT_LT(overPlain.took, 1s) << "a plain download takes no handshake slot";
  EXPECT_GE(overTls.took, 1500ms) << "the TLS download waited for the slot";
  for (const auto& m : {overPlain, overTls}) {
    EXPECT_GT(m.speed, 1.6);
    EXPECT_LE(m.speed, 2.0);
  }
}

}  // namespace
}  // namespace quarlo::engine

namespace quarlo::engine {
namespace {

TEST_F(Download, TellsWhatEachMeasurementCarriedAndWhyItGaveNothing) {
  FakeEdges plain, tls(tlsEdges());
  TestReply stalled;
  stalled.stall = true;
  TestReply closed;
  closed.closeWithoutReply = true;
  struct Case {
    const char* name;
    FakeEdges* edges;  // none: nothing listens
    TestReply answer;
    bool tls;
    std::string target;
    int status;
    std::uint64_t bytes;
    std::string failure;
  } cases[] = {
      {"a file", &plain, reply(200, std::string(4096, 'x')), false, kTarget, 200, 4096, ""},
      {"a file over TLS", &tls, reply(200, std::string(4096, 'x')), true, kTarget, 200, 4096, ""},
      {"a refusal page", &plain, reply(403, std::string(100, 'n')), false, kTarget, 403, 100, "status-403"},
      {"too many requests", &tls, reply(429, ""), true, kTarget, 429, 0, "status-429"},
      {"an empty body", &plain, reply(200, ""), false, kTarget, 200, 0, "no-bytes"},
      {"no headers within 5 s", &plain, stalled, false, kTarget, 0, 0, "timeout"},
      {"closed without a reply", &plain, closed, false, kTarget, 0, 0, "no-reply"},
      {"TLS to a plain edge", &plain, reply(200, "x"), true, kTarget, 0, 0, "tls-failed"},
      {"nothing listening", nullptr, {}, false, kTarget, 0, 0, "connect"},
      {"a target that forms no URL", &plain, reply(200, "x"), false, "speed test/file", 0, 0, "target"},
  };
  std::vector<boost::asio::awaitable<DownloadOutcome>> tasks;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string address = "127.0.45." + std::to_string(i + 1);
    const auto port =
        c.edges ? c.edges->add(address, edgeWith(&FakeEdge::download, always(c.answer))) : closedPort(address);
    tasks.push_back(measureDownload(address, port, c.tls, c.target, {}, nullptr, nullptr));
  }
  const auto outcomes = runAll(std::move(tasks));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& o = outcomes[i];
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.bytes, c.bytes) << c.name;
    EXPECT_EQ(o.failure, c.failure) << c.name;
    EXPECT_EQ(o.speed > 0, c.bytes > 0) << c.name;
    EXPECT_GE(o.seconds, 0) << c.name;
  }
}

// -budget: downloads side by side draw on one budget; the bodies in flight end where it runs out,
// and a download after that carries nothing and says why.
TEST_F(Download, ABudgetCutsTheDownloadsInFlightAndStartsNoMore) {
  FakeEdges plain, tls(tlsEdges());
  TestReply paced;
  paced.endless = true;
  paced.bytesPerSecond = 4u << 20;
  constexpr std::uint64_t kBudget = 3u << 20;
  net::ByteBudget budget(kBudget);
  std::vector<boost::asio::awaitable<DownloadOutcome>> tasks;
  for (int i = 0; i < 3; ++i) {
    const std::string address = "127.0.47." + std::to_string(i + 1);
    auto& edges = i == 1 ? tls : plain;
    tasks.push_back(measureDownload(address, edges.add(address, edgeWith(&FakeEdge::download, always(paced))), i == 1,
                                    kTarget, {}, nullptr, &budget));
  }
  std::chrono::steady_clock::duration took{};
  const auto outcomes = runAll(std::move(tasks), &took);
  std::uint64_t carried = 0;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.failure, "");
    EXPECT_GT(o.bytes, 0u);
    carried += o.bytes;
  }
  EXPECT_EQ(carried, kBudget);
  EXPECT_TRUE(budget.spent());
  EXPECT_LT(took, 2s) << "the downloads end at the budget, not at their limit";

  const auto port = plain.add("127.0.47.9", edgeWith(&FakeEdge::download, always(paced)));
  std::vector<boost::asio::awaitable<DownloadOutcome>> late;
  late.push_back(measureDownload("127.0.47.9", port, false, kTarget, {}, nullptr, &budget));
  const auto after = runAll(std::move(late));
  EXPECT_EQ(after[0].status, 0);
  EXPECT_EQ(after[0].bytes, 0u);
  EXPECT_EQ(after[0].failure, "budget");
  EXPECT_EQ(after[0].speed, 0);
}

TEST(NotAFile, NamesEveryAnswerThatIsNoFileToMeasure) {
  const struct {
    TargetAnswer answer;
    std::optional<std::string> problem;
  } cases[] = {
      {{200, "application/octet-stream", ""}, std::nullopt},
      {{200, "", ""}, std::nullopt},
      {{206, "text/plain", ""}, std::nullopt},
      {{403, "text/html", ""}, "HTTP 403"},
      {{429, "", ""}, "HTTP 429"},
      {{301, "text/html", "http://example.test/x"}, "HTTP 301 http://example.test/x"},
      {{200, "Text/HTML; charset=utf-8", ""}, "HTTP 200 Text/HTML; charset=utf-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(notAFile(c.answer), c.problem) << c.answer.status << " " << c.answer.contentType;
}

TEST_F(Download, TheTargetIsAskedForOnceWithoutReadingTheFile) {
  FakeEdges plain;
  TestReply endless;
  endless.endless = true;
  endless.headers = {{"Content-Type", "application/octet-stream"}};
  const auto filePort = plain.add("127.0.46.1", edgeWith(&FakeEdge::download, always(endless)));
  const auto refusedPort =
      plain.add("127.0.46.2",
                edgeWith(&FakeEdge::download, always(reply(403, "<html>no</html>", {{"Content-Type", "text/html"}}))));
  std::vector<boost::asio::awaitable<Expected<TargetAnswer>>> tasks;
  tasks.push_back(askTarget("127.0.46.1", filePort, false, kTarget, {}));
  tasks.push_back(askTarget("127.0.46.2", refusedPort, false, kTarget, {}));
  tasks.push_back(askTarget("127.0.46.3", closedPort("127.0.46.3"), false, kTarget, {}));
  std::chrono::steady_clock::duration took{};
  const auto answers = runAll(std::move(tasks), &took);
  ASSERT_TRUE(answers[0]) << answers[0].error();
  EXPECT_EQ(answers[0]->status, 200);
  EXPECT_EQ(notAFile(*answers[0]), std::nullopt);
  ASSERT_TRUE(answers[1]) << answers[1].error();
  EXPECT_EQ(notAFile(*answers[1]), "HTTP 403");
  EXPECT_FALSE(answers[2]);
  EXPECT_LT(took, 2s) << "an endless file is not read to the download's limit";
}

}  // namespace
}  // namespace quarlo::engine
