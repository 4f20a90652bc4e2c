// The source-port and WebSocket checks against fake edges.
#include <build_settings.hpp>

#include "fake_edge.hpp"
#include "fixture.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;

TEST(ParseSourcePort, OnlyASignAndDigitsInRange) {
  const std::string million(1'000'000, '7');
  struct {
    std::string body;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"40000", 40000},
      {"0", 0},
      {"+123", 123},
      {"-123", -123},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {million, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"40000\n", std::nullopt},
      {" 40000", std::nullopt},
      {"40000 ", std::nullopt},
      {"4e4", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},
      {std::string("12\0"
                   "3",
                   4),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseSourcePort(c.body);
    EXPECT_EQ(parsed ? std::optional<std::int64_t>(*parsed) : std::nullopt, c.value) << c.body.substr(0, 40);
  }
}

TEST(CheckSourcePort, TakesTheWholeBodyAsTheAnswerWhateverTheStatus) {
  FakeEdges plain, tls(tlsEdges()), wrongName(tlsEdges({std::string(settings::kSpeedtestHost)}));
  const auto answering = [](TestReply r) { return edgeWith(&FakeEdge::portCheck, always(r)); };
  TestReply stalled;
  stalled.stall = true;
  TestReply huge;
  huge.streamBytes = 1'000'000;  // a million digit-sized bytes
  struct Case {
    const char* name;
    FakeEdges& edges;
    FakeEdge edge;
    std::int64_t expected;
  } cases[] = {
      {"digits", plain, answering(reply(200, "40000")), 40000},
      {"digits over TLS", tls, answering(reply(200, "40001")), 40001},
      {"a line end after the digits", plain, answering(reply(200, "40000\n")), 0},
      {"a signed answer", plain, answering(reply(200, "-17")), -17},
      {"an error status with a number", plain, answering(reply(500, "555")), 555},
      // Following the redirect would reach "/moved", which the edge answers with another number.
      {"a redirect with a number", plain,
       edgeWith(&FakeEdge::portCheck,
                [](const TestRequest& r) {
                  return r.target == "/" ? reply(302, "23456", {{"Location", "/moved"}}) : reply(200, "999");
                }),
       23456},
      {"a redirect with a page", plain,
       answering(reply(301, "<html><body>Moved</body></html>", {{"Location", "https://elsewhere/"}})), 0},
      {"a million bytes", plain, answering(huge), 0},
      {"an edge without the port-check certificate", wrongName, FakeEdge{}, 0},
      {"no answer within 5 s", plain, answering(stalled), 0},
  };
  std::vector<boost::asio::awaitable<std::int64_t>> tasks;
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    addresses.push_back("127.0.21." + std::to_string(i + 1));
    const auto port = cases[i].edges.add(addresses.back(), cases[i].edge);
    tasks.push_back(sourcePortAlone(addresses.back(), port, &cases[i].edges == &tls || &cases[i].edges == &wrongName));
  }
  tasks.push_back(sourcePortAlone("127.0.21.99", closedPort("127.0.21.99"), false));
  std::chrono::steady_clock::duration took{};
  const auto answers = runAll(std::move(tasks), &took);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].expected) << cases[i].name;
  EXPECT_EQ(answers.back(), 0) << "refused";
  // The stalled one ends at its 5 s limit.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);

  for (auto* edges : {&plain, &tls}) {
    const auto requests = edges->requests();
    ASSERT_FALSE(requests.empty());
    expectEngineRequest(requests.front(), "/", std::string(settings::kPortcheckHost), edges == &tls);
  }
  for (const auto& r : plain.requests()) EXPECT_NE(r.target, "/moved") << "a redirect was followed";
}

TEST(TestWebSocketConnection, TrueOnlyForAnEchoOfPingWithinOneAndAHalfSeconds) {
  FakeEdges plain, tls(tlsEdges()), wrongName(tlsEdges({std::string(settings::kSpeedtestHost)}));
  const auto socket = [](test::TestWebSocket ws) { return edgeWith(&FakeEdge::webSocket, always(webSocketReply(ws))); };
  const auto answer = [](std::optional<std::string> payload, bool binary, std::chrono::milliseconds delay) {
    test::TestWebSocket ws;
    ws.reply = std::move(payload);
    ws.binary = binary;
    ws.delay = delay;
    return ws;
  };
  test::TestWebSocket raw;
  // A frame header that announces a 2 GiB binary message.
  raw.raw = std::string("\x82\x7f\x00\x00\x00\x00\x80\x00\x00\x00", 10);
  struct Case {
    const char* name;
    FakeEdges& edges;
    FakeEdge edge;
    bool expected;
  } cases[] = {
      {"an echo", plain, FakeEdge{}, true},
      {"an echo over TLS", tls, FakeEdge{}, true},
      {"ping back as a binary message", plain, socket(answer("ping", true, 0ms)), true},
      {"an echo after 1 s", plain, socket(answer(std::nullopt, false, 1000ms)), true},
      {"another payload", plain, socket(answer("pong", false, 0ms)), false},
      {"a longer payload", plain, socket(answer("pingping", false, 0ms)), false},
      {"an echo at 1.6 s", plain, socket(answer(std::nullopt, false, 1600ms)), false},
      {"no answer", plain, socket(answer(std::nullopt, false, 60000ms)), false},
      {"a 2 GiB frame header", plain, socket(raw), false},
      {"no upgrade", plain, edgeWith(&FakeEdge::webSocket, always(reply(200, "ping"))), false},
      {"an edge without the port-check certificate", wrongName, FakeEdge{}, false},
  };
  std::vector<boost::asio::awaitable<bool>> tasks;
  const std::string target = std::string(settings::kPortcheckHost) + "/ws";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string address = "127.0.22." + std::to_string(i + 1);
    const auto port = cases[i].edges.add(address, cases[i].edge);
    tasks.push_back(webSocketAlone(address, port, &cases[i].edges != &plain, target));
  }
  // A TLS peer that accepts the connection and never says a word.
  test::TestHttpServer::Options quiet;
  quiet.address = "127.0.22.90";
  quiet.silent = true;
  test::TestHttpServer silent(quiet, [](const TestRequest&) { return TestReply{}; });
  tasks.push_back(webSocketAlone("127.0.22.90", silent.port(), true, target));
  tasks.push_back(webSocketAlone("127.0.22.91", closedPort("127.0.22.91"), false, target));

  std::chrono::steady_clock::duration took{};
  const auto verdicts = runAll(std::move(tasks), &took);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(verdicts[i], cases[i].expected) << cases[i].name;
  EXPECT_FALSE(verdicts[verdicts.size() - 2]) << "stalled TLS handshake";
  EXPECT_FALSE(verdicts.back()) << "refused";
  // Every check, the abandoned ones and their connections included, is over shortly after 1.5 s.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2500ms);

  for (auto* edges : {&plain, &tls}) {
    const auto requests = edges->requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.front();
    EXPECT_EQ(r.target, "/ws");
    EXPECT_EQ(r.header("Host"), settings::kPortcheckHost);
    EXPECT_EQ(r.header("Upgrade"), "websocket");
    EXPECT_EQ(r.header("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(r.header("Sec-WebSocket-Extensions"), "");
    EXPECT_EQ(r.serverName, edges == &tls ? std::string(settings::kPortcheckHost) : "");
  }
}

TEST(TestWebSocketConnection, ATargetThatFormsNoUrlIsFalse) {
  const auto verdicts = runAll<bool>([] {
    std::vector<boost::asio::awaitable<bool>> t;
    t.push_back(webSocketAlone("127.0.0.1", 1, false, "bad host/ws"));
    return t;
  }());
  EXPECT_FALSE(verdicts.front());
}

}  // namespace
}  // namespace quarlo::engine
