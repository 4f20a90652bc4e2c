// The server race against in-process instances on distinct loopback addresses.
// Canned replies are written with designated initializers; g++ 12 warns about every member left
// to its default there, which is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <build_settings.hpp>

#include <boost/asio/use_awaitable.hpp>

#include "console.hpp"
#include "func/api_url.hpp"
#include "http_server.hpp"
#include "run.hpp"
#include "time_scale.hpp"

using namespace quarlo;
using namespace quarlo::func;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;
using Clock = std::chrono::steady_clock;

namespace {

// One instance per address 127.0.6.<n>, each with its own canned /ping reply.
class Instances {
 public:
  Srv add(TestReply reply, bool tls = false) {
    const std::string address = "127.0.6." + std::to_string(servers_.size() + 1);
    servers_.push_back(std::make_unique<TestHttpServer>(
        TestHttpServer::Options{.address = address, .tls = tls, .certNames = {address}},
        [reply](const TestRequest&) { return reply; }));
    return Srv{address, servers_.back()->port(), tls};
  }
  TestHttpServer& server(std::size_t i) { return *servers_.at(i); }

 private:
  std::vector<std::unique_ptr<TestHttpServer>> servers_;
};

TestReply pong(std::chrono::milliseconds delay = 0ms, int status = 200) {
  return TestReply{.status = status, .body = "pong", .delay = delay};
}

struct Raced {
  RequestResult result;
  Clock::duration decidedAfter;  // when the race returned; leftover probes may run on after
  std::string printed;
};

Raced race(std::vector<Srv> list, RaceLimits limits = {.accept = 10s, .probe = 3s}) {
  test::CapturedConsole out;
  Raced r;
  const auto start = Clock::now();
  r.result = test::runAwaitable([&]() -> asio::awaitable<RequestResult> {
    RequestResult result = co_await checkUrlWith(list, limits, out.console);
    r.decidedAfter = Clock::now() - start;
    co_return result;
  }());
  r.printed = out.take();
  return r;
}

const Srv kFallback{std::string(settings::kApiHost), 2052, false};
constexpr const char* kAllFailed = "线路检测失败将尝试使用默认线路\n";

TEST(Race, FastestOfSeveralWinsWithoutWaitingForTheRest) {
  Instances in;
  const Srv slow = in.add(pong(test::scaled(800ms)));
  const Srv fast = in.add(pong(test::scaled(50ms)));
  const Srv silent = in.add(TestReply{.stall = true});
  const Srv middle = in.add(pong(test::scaled(400ms)));
  Raced r = race({slow, fast, silent, middle}, {.accept = 10s, .probe = test::scaled(1500ms)});
  EXPECT_EQ(r.result.URL, fast);
  EXPECT_GE(r.result.ResponseTime, std::chrono::nanoseconds(test::scaled(50ms)).count());
  EXPECT_LT(r.decidedAfter, test::scaled(380ms));
  EXPECT_EQ(r.printed, "");
  // Every probe was started at once.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(in.server(i).requests().size(), 1u) << i;
}

TEST(Race, OnlyExactlyPongCounts) {
  for (const std::string& body : {std::string("pong\n"), std::string("PONG"), std::string(" pong"), std::string(""),
                                  std::string("pong pong"), std::string(100000, 'p')}) {
    Instances in;
    Raced r = race({in.add(TestReply{.body = body})});
    EXPECT_EQ(r.result.URL, kFallback) << body.substr(0, 10);
    EXPECT_EQ(r.printed, kAllFailed) << body.substr(0, 10);
  }
}

TEST(Race, StatusIsNotLookedAt) {
  for (int status : {404, 500}) {
    Instances in;
    const Srv only = in.add(pong(0ms, status));
    Raced r = race({only});
    EXPECT_EQ(r.result.URL, only) << status;
    EXPECT_EQ(r.printed, "") << status;
  }
}

TEST(Race, LastFinisherIsTheOnlySuccessAndIsTaken) {
  Instances in;
  const Srv wrong = in.add(TestReply{.body = "nope"});
  const Srv closed = in.add(TestReply{.closeWithoutReply = true});
  const Srv late = in.add(pong(300ms));
  const Srv refused{"127.0.6.99", 1, false};
  Raced r = race({wrong, refused, closed, late});
  EXPECT_EQ(r.result.URL, late);
  EXPECT_EQ(r.printed, "");
}

TEST(Race, AllFailingGivesTheFallback) {
  Instances in;
  Raced r = race({in.add(TestReply{.status = 503, .body = "busy"}), Srv{"127.0.6.99", 1, false},
                  in.add(TestReply{.raw = std::string("garbage\r\n\r\n")})});
  EXPECT_EQ(r.result.URL, kFallback);
  EXPECT_EQ(r.printed, kAllFailed);
}

TEST(Race, EmptyListGivesTheFallbackSilently) {
  Raced r = race({});
  EXPECT_EQ(r.result.URL, kFallback);
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(fallbackSrv(), kFallback);
}

TEST(Race, SlowPongIsRecordedButNotAccepted) {
  // The acceptance limit scaled down: an answer after it counts as no answer.
  Instances in;
  Raced r = race({in.add(pong(400ms))}, {.accept = 200ms, .probe = 3s});
  EXPECT_EQ(r.result.URL, kFallback);
  EXPECT_EQ(r.printed, kAllFailed);
  EXPECT_GE(r.decidedAfter, 400ms);  // decided only once that probe had ended
}

TEST(Race, SilentInstanceIsGivenUpAtTheProbeLimit) {
  Instances in;
  const auto start = Clock::now();
  Raced r = race({in.add(TestReply{.stall = true})}, {.accept = 10s, .probe = 300ms});
  EXPECT_EQ(r.result.URL, kFallback);
  EXPECT_EQ(r.printed, kAllFailed);
  EXPECT_LT(Clock::now() - start, 3s);
  static_assert(kProbeTimeout > kRaceAcceptLimit, "a probe must be able to bring every acceptable answer");
}

TEST(Race, EndpointThatMakesNoUrlSaysSo) {
  Raced r = race({Srv{"", 80, false}});
  EXPECT_EQ(r.printed, std::string("请求失败\n") + kAllFailed);
  EXPECT_EQ(r.result.URL, kFallback);
}

TEST(Race, WaitingCostsNoProcessorTime) {
  Instances in;
  const Srv only = in.add(pong(700ms));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  Raced r = race({only});
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.result.URL, only);
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 200ms);
}

TEST(TryRequest, ProbeRequestAndItsTiming) {
  Instances in;
  const Srv tls = in.add(pong(100ms), true);
  test::CapturedConsole out;
  auto t = test::runAwaitable(TryRequest(tls, out.console));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->URL, tls);
  EXPECT_GE(t->ResponseTime, std::chrono::nanoseconds(100ms).count());
  const auto requests = in.server(0).requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ping");
  std::vector<std::string> lines;
  for (const auto& h : requests[0].headers) lines.push_back(h.name + ": " + h.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: " + tls.Host + ":" + std::to_string(tls.Port),
                                             "User-Agent: " + std::string(kProbeUserAgent), "Accept: */*",
                                             "Connection: keep-alive"}));
  EXPECT_EQ(kProbeUserAgent.size(), 125u);

  auto failed = test::runAwaitable(TryRequest(Srv{"127.0.6.99", 1, false}, out.console));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "请求失败");
  EXPECT_EQ(out.take(), "");
}

TEST(TryRequest, CertificateIsVerifiedAgainstTheHost) {
  TestHttpServer wrongName({.address = "127.0.6.50", .tls = true, .certNames = {"other.test"}},
                           [](const TestRequest&) { return pong(); });
  test::CapturedConsole out;
  auto t = test::runAwaitable(TryRequest(Srv{"127.0.6.50", wrongName.port(), true}, out.console));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "请求失败");
  EXPECT_TRUE(wrongName.requests().empty());
}

}  // namespace
