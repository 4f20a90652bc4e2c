// The connectivity probe of one address against fake edges.
#include <build_settings.hpp>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#include "fake_edge.hpp"
#include "fixture.hpp"

namespace quarlo::engine {
namespace {

using namespace testing;

const std::string kTraceHost = "trace.edge.test";

struct Expect {
  std::string dataCenter;
  std::string city;  // "" when the code is not in the table
  std::int64_t sourcePort = 40000;
};

struct ProbeCase {
  std::string name;
  bool tls = false;
  FakeEdge edge;
  std::optional<Expect> kept;  // nothing: the address is dropped
};

class Probe : public EngineTest {
 protected:
  // Probes every case side by side, each on an edge of its own.
  std::vector<std::optional<model::Result>> probeCases(const std::vector<ProbeCase>& cases, int block) {
    std::vector<boost::asio::awaitable<std::optional<model::Result>>> tasks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto& edges = cases[i].tls ? tls_ : plain_;
      const std::string address = "127.0." + std::to_string(block) + "." + std::to_string(i + 1);
      const auto port = edges.add(address, cases[i].edge);
      tasks.push_back(probeAddress(candidate(address, port, cases[i].tls), context_, nullptr));
    }
    return runAll(std::move(tasks));
  }
  void check(const std::vector<ProbeCase>& cases, const std::vector<std::optional<model::Result>>& results, int block) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& r = results[i];
      ASSERT_EQ(r.has_value(), c.kept.has_value()) << c.name;
      if (!r) continue;
      EXPECT_EQ(r->Ip, "127.0." + std::to_string(block) + "." + std::to_string(i + 1)) << c.name;
      EXPECT_EQ(r->TLS, c.tls) << c.name;
      EXPECT_EQ(r->DataCenter, c.kept->dataCenter) << c.name;
      EXPECT_EQ(r->City, c.kept->city) << c.name;
      const auto& entry = table_.find(c.kept->dataCenter);
      EXPECT_EQ(r->Region, entry == table_.end() ? "" : entry->second.Region) << c.name;
      EXPECT_EQ(r->Country, entry == table_.end() ? "" : entry->second.Cca2) << c.name;
      EXPECT_EQ(r->SourcePort, c.kept->sourcePort) << c.name;
      EXPECT_GT(r->TcpDuration, 0) << c.name;
      EXPECT_LT(r->TcpDuration, std::chrono::nanoseconds(1s).count()) << c.name;
      EXPECT_EQ(r->DownloadSpeed, 0) << c.name;
    }
  }

  // The checks ask a host of the caller's, not the build's: another caller (a catalogue scan) may
  // name its own.
  const std::string kCheckHost = "check.probe.test";
  LocationTable table_ = sampleTable();
  ProbeContext context_{.targets = {.trace = kTraceHost, .portcheck = kCheckHost}, .table = &table_};
  FakeEdges plain_{test::FakeEdges::Options{false, {}, kCheckHost}};
  FakeEdges tls_{tlsEdges({kTraceHost, kCheckHost}, kCheckHost)};
};

test::Answer traceSaying(std::string body, int status = 200) { return always(reply(status, std::move(body))); }

// Fails the first `failures` port checks by closing the connection, then answers `value`.
test::Answer failingThenAnswering(int failures, std::string value) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  return [=](const TestRequest&) {
    TestReply r;
    if (seen->fetch_add(1) < failures) r.closeWithoutReply = true;
    else r.body = value;
    return r;
  };
}

TEST_F(Probe, KeepsWorkingEdgesAndDropsTheRest) {
  TestReply slow = test::traceReply(TestRequest{}, "HKG");
  slow.delay = 1200ms;
  TestReply endless;
  endless.endless = true;
  TestReply huge;
  huge.streamBytes = 8u << 20;
  const std::string withoutAgent = "fl=1\nip=198.18.0.1\ncolo=HKG\n";
  const std::vector<ProbeCase> cases = {
      {"a working edge", false, FakeEdge{}, Expect{"HKG", "Hong Kong"}},
      {"a working TLS edge", true, FakeEdge{}, Expect{"HKG", "Hong Kong"}},
      {"another data centre", false,
       [] {
         FakeEdge e;
         e.colo = "LAX";
         return e;
       }(),
       Expect{"LAX", "Los Angeles"}},
      {"a code not in the table", true,
       [] {
         FakeEdge e;
         e.colo = "ZZZ";
         return e;
       }(),
       Expect{"ZZZ", ""}},
      {"letters then digits", false, edgeWith(&FakeEdge::trace, traceSaying(test::traceBody("Mozilla/5.0", "HKG123"))),
       Expect{"HKG", "Hong Kong"}},
      {"the first upper-case colo counts", false,
       edgeWith(&FakeEdge::trace, traceSaying("uag=Mozilla/5.0\ncolo=hkg\ncolo=LAX\ncolo=HKG\n")),
       Expect{"LAX", "Los Angeles"}},
      {"an error status with both texts", false,
       edgeWith(&FakeEdge::trace, traceSaying(test::traceBody("Mozilla/5.0", "HKG"), 503)), Expect{"HKG", "Hong Kong"}},
      {"a rewritten agent", false, edgeWith(&FakeEdge::trace, traceSaying(test::traceBody("curl/8.0", "HKG"))),
       std::nullopt},
      {"no agent", true, edgeWith(&FakeEdge::trace, traceSaying(withoutAgent)), std::nullopt},
      {"a lower-case colo", false, edgeWith(&FakeEdge::trace, traceSaying(test::traceBody("Mozilla/5.0", "hkg"))),
       std::nullopt},
      {"no colo", false, edgeWith(&FakeEdge::trace, traceSaying("uag=Mozilla/5.0\ncolo=\n")), std::nullopt},
      {"a trace slower than the limits", false, edgeWith(&FakeEdge::trace, always(slow)), std::nullopt},
      {"a trace body that never ends", false, edgeWith(&FakeEdge::trace, always(endless)), std::nullopt},
      {"a huge trace body", true, edgeWith(&FakeEdge::trace, always(huge)), std::nullopt},
      {"a source port with a line end", false, edgeWith(&FakeEdge::portCheck, always(reply(200, "40000\n"))),
       Expect{"HKG", "Hong Kong", 0}},
      {"a port check failing twice", true, edgeWith(&FakeEdge::portCheck, failingThenAnswering(2, "31234")),
       Expect{"HKG", "Hong Kong", 31234}},
      {"a port check failing three times", false, edgeWith(&FakeEdge::portCheck, failingThenAnswering(3, "31234")),
       Expect{"HKG", "Hong Kong", 0}},
      {"a redirect with a number", false,
       edgeWith(&FakeEdge::portCheck, always(reply(302, "23456", {{"Location", "/x"}}))),
       Expect{"HKG", "Hong Kong", 23456}},
      // -ws is off: the failed check is made and ignored.
      {"a failing WebSocket", false, edgeWith(&FakeEdge::webSocket, always(reply(404, "no"))),
       Expect{"HKG", "Hong Kong"}},
  };
  const auto results = probeCases(cases, 31);
  check(cases, results, 31);

  // Each address that passed the trace had its checks made, the WebSocket one included.
  std::map<std::string, std::vector<std::string>> seen;
  for (auto* edges : {&plain_, &tls_})
    for (const auto& r : edges->requests()) seen[r.localAddress].push_back(r.target + " " + test::requestHost(r));
  const std::string trace = "/cdn-cgi/trace " + kTraceHost, port = "/ " + kCheckHost, ws = "/ws " + kCheckHost;
  using Seen = std::vector<std::string>;
  EXPECT_EQ(seen["127.0.31.1"], (Seen{trace, port, ws}));
  EXPECT_EQ(seen["127.0.31.16"], (Seen{trace, port, port, port, ws}));
  EXPECT_EQ(seen["127.0.31.17"], (Seen{trace, port, port, port, ws}));
  EXPECT_EQ(seen["127.0.31.19"], (Seen{trace, port, ws}));
  EXPECT_EQ(seen["127.0.31.8"], (Seen{trace})) << "a dropped address gets no checks";
}

// Every way a probe ends names its word and the steps it got through. Under -ws and a data-centre
// rule, so that those two ways are among them.
TEST_F(Probe, TellsWhyEachAddressWasDroppedAndWhatEachStepTook) {
  context_.rules = {.requireWebSocket = true, .dataCenter = "LAX"};
  const auto lax = [](FakeEdge e) {
    e.colo = "LAX";
    return e;
  };
  struct Case {
    std::string name;
    bool tls;      // the candidate's
    bool tlsEdge;  // the edge's
    FakeEdge edge;
    bool closed;  // no edge listens
    std::string_view reason;
    bool connected, handshook, traced;
    std::string dataCenter;
  };
  const std::vector<Case> cases = {
      {"a working edge", false, false, lax({}), false, "", true, false, true, "LAX"},
      {"a working TLS edge", true, true, lax({}), false, "", true, true, true, "LAX"},
      {"nothing listening", false, false, {}, true, drop::kConnect, false, false, false, ""},
      {"TLS to a plain edge", true, false, lax({}), false, drop::kTls, true, false, false, ""},
      {"a rewritten agent", false, false, edgeWith(&FakeEdge::trace, traceSaying(test::traceBody("curl/8.0", "LAX"))),
       false, drop::kTrace, true, false, true, ""},
      {"another data centre than -iata", true, true, {}, false, drop::kIata, true, true, true, "HKG"},
      {"a failing WebSocket under -ws", false, false, lax(edgeWith(&FakeEdge::webSocket, always(reply(404, "no")))),
       false, drop::kWebSocket, true, false, true, "LAX"},
  };
  std::vector<boost::asio::awaitable<ProbeOutcome>> tasks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string address = "127.0.36." + std::to_string(i + 1);
    const auto port =
        cases[i].closed ? closedPort(address) : (cases[i].tlsEdge ? tls_ : plain_).add(address, cases[i].edge);
    tasks.push_back(probeOutcome(candidate(address, port, cases[i].tls), context_, nullptr));
  }
  const auto outcomes = runAll(std::move(tasks));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& o = outcomes[i];
    EXPECT_EQ(o.result.has_value(), c.reason.empty()) << c.name;
    EXPECT_EQ(o.reason, c.reason) << c.name;
    EXPECT_EQ(o.steps.connect.has_value(), c.connected) << c.name;
    EXPECT_EQ(o.steps.tls.has_value(), c.handshook) << c.name;
    EXPECT_EQ(o.steps.trace.has_value(), c.traced) << c.name;
    EXPECT_EQ(o.dataCenter, c.dataCenter) << c.name;
    if (o.steps.trace && o.steps.tls) {
      EXPECT_LE(*o.steps.tls, *o.steps.trace) << c.name;
    }
    if (o.result) {
      EXPECT_EQ(o.result->TcpDuration, *o.steps.connect) << c.name;
      EXPECT_EQ(o.sourcePort, 40000) << c.name;
    }
  }
}

TEST_F(Probe, TheTraceRequestNamesTheTraceHostOverThePinnedConnection) {
  const std::vector<ProbeCase> cases = {{"plain", false, FakeEdge{}, Expect{"HKG", "Hong Kong"}},
                                        {"tls", true, FakeEdge{}, Expect{"HKG", "Hong Kong"}}};
  context_.targets.trace = kTraceHost + "/edge";  // a host with a path
  check(cases, probeCases(cases, 32), 32);
  for (auto* edges : {&plain_, &tls_}) {
    const auto requests = edges->requests();
    ASSERT_FALSE(requests.empty());
    expectEngineRequest(requests.front(), "/edge/cdn-cgi/trace", kTraceHost, edges == &tls_);
    // One request per connection: nothing is reused.
    EXPECT_EQ(edges->server().connections(), edges->requests().size());
  }
}

TEST_F(Probe, OverTlsTheWebSocketCheckResumesTheSourcePortChecksSession) {
  const std::vector<ProbeCase> cases = {
      {"a working TLS edge", true, FakeEdge{}, Expect{"HKG", "Hong Kong"}},
      {"a port check failing twice", true, edgeWith(&FakeEdge::portCheck, failingThenAnswering(2, "31234")),
       Expect{"HKG", "Hong Kong", 31234}},
  };
  check(cases, probeCases(cases, 34), 34);
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& r : tls_.requests())
    seen[r.localAddress].push_back(r.target + (r.resumedTls ? " resumed" : " full"));
  // The trace names another host: its session is never offered to the checks.
  EXPECT_EQ(seen["127.0.34.1"], (std::vector<std::string>{"/cdn-cgi/trace full", "/ full", "/ws resumed"}));
  const auto& retried = seen["127.0.34.2"];
  ASSERT_EQ(retried.size(), 5u);
  EXPECT_EQ(retried[0], "/cdn-cgi/trace full");
  EXPECT_EQ(retried[1], "/ full");
  EXPECT_EQ(retried[4], "/ws resumed") << "the answering attempt's session carries on";
}

TEST_F(Probe, ATlsLimitsClockStartsOnceItsHandshakeMayBegin) {
  // The loop's only handshake slot is busy for longer than every limit of the probe; once it is
  // free, the probe runs its trace and checks in full and keeps the address.
  const auto address = "127.0.35.1";
  const auto port = tls_.add(address);
  boost::asio::io_context io;
  SlotPool slots(io.get_executor(), 1);
  holdSlot(io, slots, 2500ms);
  std::optional<model::Result> result;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  boost::asio::co_spawn(io, probeAddress(candidate(address, port, true), context_, &slots),
                        [&](std::exception_ptr, std::optional<model::Result> r) {
                          result = std::move(r);
                          took = std::chrono::steady_clock::now() - start;
                        });
  io.run_for(10s);
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(took, 2500ms) << "the probe waited for the slot";
  EXPECT_EQ(result->DataCenter, "HKG");
  EXPECT_EQ(result->SourcePort, 40000);
}

TEST_F(Probe, WithTheWebSocketOptionAFailedCheckDropsTheAddress) {
  context_.rules.requireWebSocket = true;
  test::TestWebSocket late;
  late.delay = 1600ms;
  const std::vector<ProbeCase> cases = {
      {"a working edge", true, FakeEdge{}, Expect{"HKG", "Hong Kong"}},
      {"no upgrade", false, edgeWith(&FakeEdge::webSocket, always(reply(404, "no"))), std::nullopt},
      {"an echo too late", false, edgeWith(&FakeEdge::webSocket, always(webSocketReply(late))), std::nullopt},
  };
  check(cases, probeCases(cases, 33), 33);
}

// -pings: the trace's connect and the further samples, each in the outcome; the delay is their
// median; an address none of whose connects opens is dropped as before, with every try a sample.
TEST_F(Probe, SeveralConnectSamplesGiveTheMedianDelay) {
  context_.pings = 5;
  const auto working = plain_.add("127.0.37.1");
  const auto workingTls = tls_.add("127.0.37.2");
  std::vector<boost::asio::awaitable<ProbeOutcome>> tasks;
  tasks.push_back(probeOutcome(candidate("127.0.37.1", working, false), context_, nullptr));
  tasks.push_back(probeOutcome(candidate("127.0.37.2", workingTls, true), context_, nullptr));
  tasks.push_back(probeOutcome(candidate("127.0.37.3", closedPort("127.0.37.3"), false), context_, nullptr));
  std::chrono::steady_clock::duration took{};
  const auto outcomes = runAll(std::move(tasks), &took);
  for (std::size_t i = 0; i < 2; ++i) {
    const ProbeOutcome& o = outcomes[i];
    ASSERT_TRUE(o.result) << i << " " << o.reason;
    ASSERT_EQ(o.steps.samples.size(), 5u) << i;
    std::vector<std::int64_t> opened;
    for (const auto& s : o.steps.samples) {
      ASSERT_TRUE(s) << i;
      opened.push_back(*s);
    }
    EXPECT_EQ(opened.front(), *o.steps.connect) << i << ": the trace's connect is the first sample";
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(o.result->TcpDuration, opened[2]) << i;
  }
  // Three checks, a sample after each: the fifth follows a gap of its own.
  EXPECT_GE(took, kSampleGap);
  const ProbeOutcome& closed = outcomes[2];
  EXPECT_EQ(closed.reason, drop::kConnect);
  EXPECT_EQ(closed.steps.samples, ConnectSamples(5, std::nullopt));
}

TEST(ConnectSamples, MedianOfThoseThatOpenedAndTheLossRule) {
  constexpr std::optional<std::int64_t> lost;
  struct Case {
    ConnectSamples samples;
    std::optional<std::int64_t> median;
    std::int64_t maxLoss;
    bool tooMany;
  };
  const Case cases[] = {
      {{7}, 7, 0, false},
      {{lost}, std::nullopt, 100, false},  // every sample lost: the connect failure drops it, not this rule
      {{lost}, std::nullopt, 99, true},
      {{30, 10, 20}, 20, 0, false},
      {{40, 10, 30, 20}, 20, 0, false},     // the lower middle one for an even count
      {{40, lost, 10, 30}, 30, 25, false},  // one of four lost is 25 %: not more than 25
      {{40, lost, 10, 30}, 30, 24, true},
      {{lost, 5, lost, 9}, 5, 50, false},
      {{lost, 5, lost, 9}, 5, 49, true},
      {{lost, lost, lost, 9}, 9, 100, false},
      {{}, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    EXPECT_EQ(medianOpened(c.samples), c.median);
    EXPECT_EQ(lostTooMany(c.samples, c.maxLoss), c.tooMany);
  }
}

TEST_F(Probe, DropsWhatCannotBeReachedOrTraced) {
  // A TLS edge whose certificate is not for the trace host, one that never finishes the
  // handshake, a refused connection, a port out of range and a trace host that forms no URL.
  FakeEdges wrongName(tlsEdges({"other.edge.test"}));
  const auto wrongPort = wrongName.add("127.0.34.1");
  test::TestHttpServer::Options quiet;
  quiet.address = "127.0.34.2";
  quiet.silent = true;
  test::TestHttpServer silent(quiet, [](const TestRequest&) { return TestReply{}; });
  const auto goodPort = plain_.add("127.0.34.4");
  const ProbeContext badHost{.targets = {.trace = "bad host", .portcheck = kCheckHost}, .table = &table_};

  std::vector<boost::asio::awaitable<std::optional<model::Result>>> tasks;
  tasks.push_back(probeAddress(candidate("127.0.34.1", wrongPort, true), context_, nullptr));
  tasks.push_back(probeAddress(candidate("127.0.34.2", silent.port(), true), context_, nullptr));
  tasks.push_back(probeAddress(candidate("127.0.34.3", closedPort("127.0.34.3"), false), context_, nullptr));
  tasks.push_back(probeAddress(candidate("127.0.34.4", 70000, false), context_, nullptr));
  tasks.push_back(probeAddress(candidate("127.0.34.4", goodPort, false), badHost, nullptr));
  std::chrono::steady_clock::duration took{};
  const auto results = runAll(std::move(tasks), &took);
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_FALSE(results[i].has_value()) << i;
  EXPECT_LT(took, 2500ms) << "the stalled handshake ends at the 1 s limit";
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST_F(Probe, AnIpv6EdgeIsDialledInBrackets) {
  boost::system::error_code ec;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor check(io);
  check.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) check.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  check.close();

  const auto port = tls_.add("::1");
  std::vector<boost::asio::awaitable<std::optional<model::Result>>> tasks;
  tasks.push_back(probeAddress(candidate("::1", port, true), context_, nullptr));
  const auto results = runAll(std::move(tasks));
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(results[0]->Ip, "::1");
  EXPECT_EQ(results[0]->DataCenter, "HKG");
  EXPECT_EQ(results[0]->SourcePort, 40000);
  EXPECT_EQ(tls_.requests().size(), 3u);

  // With -i the local side is an IPv4 address: an IPv6 edge cannot be reached from it.
  context_.dialer = from("lo");
  std::vector<boost::asio::awaitable<std::optional<model::Result>>> again;
  again.push_back(probeAddress(candidate("::1", port, true), context_, nullptr));
  EXPECT_FALSE(runAll(std::move(again))[0].has_value());
}

TEST_F(Probe, TheInterfaceOptionBindsOrReportsEveryProbe) {
  const auto first = plain_.add("127.0.35.1");
  const auto second = plain_.add("127.0.35.2");
  const auto probeBoth = [&] {
    std::vector<boost::asio::awaitable<std::optional<model::Result>>> tasks;
    tasks.push_back(probeAddress(candidate("127.0.35.1", first, false), context_, nullptr));
    tasks.push_back(probeAddress(candidate("127.0.35.2", second, false), context_, nullptr));
    return runAll(std::move(tasks));
  };

  context_.dialer = from("lo");
  {
    const auto results = probeBoth();
    EXPECT_EQ(console().take(), "");
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[1].has_value());
  }
  context_.dialer = from("qnosuchif0");
  {
    const auto results = probeBoth();
    EXPECT_EQ(console().take(), "无法获取网卡IP,无法测试TCP延迟\n无法获取网卡IP,无法测试TCP延迟\n");
    EXPECT_FALSE(results[0].has_value());
    EXPECT_FALSE(results[1].has_value());
  }
  EXPECT_EQ(plain_.requests().size(), 6u) << "the failing interface opened no connection";
}

}  // namespace
}  // namespace quarlo::engine
