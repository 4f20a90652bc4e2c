// SRV discovery: the endpoint record, the mapping, RFC 2782 order, the system reply, DNS over
// HTTPS against a loopback resolver with an IP certificate, and the order of the messages.
// Canned replies are written with designated initializers; g++ 12 warns about every member left
// to its default there, which is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "console.hpp"
#include "dns_wire.hpp"
#include "func/srv.hpp"
#include "func/srv_lookup.hpp"
#include "http_server.hpp"
#include "run.hpp"

using namespace quarlo;
using namespace quarlo::func;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace w = quarlo::test::wire;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;

namespace {

TEST(Srv, TextFormAlwaysWritesThePort) {
  EXPECT_EQ((Srv{"api.example.net", 443, true}.String()), "https://api.example.net:443");
  EXPECT_EQ((Srv{"api.example.net", 80, false}.String()), "http://api.example.net:80");
  EXPECT_EQ((Srv{"", 2052, false}.String()), "http://:2052");
  EXPECT_EQ((Srv{"2001:db8::1", 8443, true}.String()), "https://2001:db8::1:8443");
}

TEST(Srv, EntryMapping) {
  struct Case {
    SrvEntry entry;
    Srv srv;
  };
  const Case cases[] = {
      {{"node1.ip.quarlo.net.", 443, 1, 10}, {"node1.quarlo.net", 443, true}},
      {{"node1.ip.quarlo.net.", 2052, 0, 10}, {"node1.quarlo.net", 2052, false}},
      {{"node1.ip.quarlo.net.", 80, 2, 0}, {"node1.quarlo.net", 80, false}},
      {{"node1.ip.quarlo.net.", 80, 10, 65535}, {"node1.quarlo.net", 80, false}},
      {{".", 443, 1, 0}, {"", 443, true}},
      {{"a.ipv6.quarlo.net.", 1, 0, 0}, {"av6.quarlo.net", 1, false}},
      {{"a.ip.b.ip.quarlo.net.", 1, 0, 0}, {"a.b.quarlo.net", 1, false}},
      {{"a..ipp.net.", 1, 0, 0}, {"a.p.net", 1, false}},                  // found left to right, not scanned again
      {{"api.quarlo.net", 65535, 1, 0}, {"api.quarlo.ne", 65535, true}},  // the last character goes, whatever it is
      {{"ip.quarlo.net.", 0, 0, 0}, {"ip.quarlo.net", 0, false}},         // no dot before "ip"
      {{"", 7, 1, 0}, {"", 7, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(srvFromEntry(c.entry), c.srv) << c.entry.Target;
}

TEST(Srv, QueryNameFromTheBuildSettings) {
  const std::string name = srvQueryName();
  EXPECT_EQ(name, "_quarlo-" + std::string(settings::kSrvToken) + "._tcp." + std::string(settings::kSrvDomain) + ".");
  EXPECT_EQ(name.find('.'), 44u);  // "_" and the 43-character service label
}

TEST(Rfc2782, PrioritiesAscendAndWeightsDecideWithinOne) {
  std::mt19937_64 rng(7);
  const std::vector<SrvEntry> entries = {
      {"c.", 1, 20, 0}, {"heavy.", 1, 10, 90}, {"light.", 1, 10, 10},
      {"a.", 1, 0, 5},  {"zero.", 1, 10, 0},   {"b.", 1, 20, 1},
  };
  std::map<std::string, int> firstOfTen;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    auto ordered = orderRfc2782(entries, rng);
    ASSERT_EQ(ordered.size(), entries.size());
    EXPECT_EQ(ordered[0].Target, "a.");  // the only priority 0
    for (std::size_t k = 1; k < ordered.size(); ++k) ASSERT_LE(ordered[k - 1].Priority, ordered[k].Priority);
    EXPECT_EQ(ordered[4].Priority, 20);
    ++firstOfTen[ordered[1].Target];
  }
  // Within priority 10 the first pick follows the weights: 90, 10 and 0 of 100 (a weight-0
  // entry is taken only when the draw is exactly 0, 1 in 101).
  EXPECT_NEAR(firstOfTen["heavy."] / double(draws), 90.0 / 101, 0.03);
  EXPECT_NEAR(firstOfTen["light."] / double(draws), 10.0 / 101, 0.03);
  EXPECT_GT(firstOfTen["zero."], 0);
  EXPECT_LT(firstOfTen["zero."], draws / 30);
}

TEST(Rfc2782, AllWeightsZeroKeepsEveryEntry) {
  std::mt19937_64 rng(1);
  const std::vector<SrvEntry> entries = {{"x.", 1, 3, 0}, {"y.", 1, 3, 0}, {"x.", 1, 3, 0}};
  auto ordered = orderRfc2782(entries, rng);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(std::count(ordered.begin(), ordered.end(), entries[0]), 2);
  EXPECT_TRUE(orderRfc2782({}, rng).empty());
}

TEST(Srv, HostNameCheck) {
  for (const char* good : {".", "a.", "node1.quarlo.net.", "node1.quarlo.net", "_srv-1.a-b.c.", "1.2.3.4."})
    EXPECT_TRUE(isHostName(good)) << good;
  const std::string label64(64, 'a');
  for (const std::string& bad :
       {std::string(""), std::string(".."), std::string("a..b."), std::string("-a.b."), std::string("a-.b."),
        std::string("a b."), std::string("a\\.b."), label64 + ".net.", std::string(254, 'a')})
    EXPECT_FALSE(isHostName(bad)) << bad;
}

std::string systemReply(std::uint16_t flags, const std::vector<std::string>& answers) {
  std::string msg =
      w::header(1, flags, 1, static_cast<std::uint16_t>(answers.size())) + w::question(w::name("_x._tcp.quarlo.net."));
  for (const auto& a : answers) msg += a;
  return msg;
}

TEST(SystemReply, TakesSrvAnswersAndRefusesTheWholeReplyOnAnyFault) {
  const auto ok = srvFromSystemReply(systemReply(
      0x8180, {w::record(w::pointer(12), 5, w::name("alias.quarlo.net.")),
               w::record(w::name("alias.quarlo.net."), 33, w::srv(1, 5, 443, w::name("n1.ip.quarlo.net."))),
               w::record(w::name("alias.quarlo.net."), 33, w::srv(0, 5, 80, w::name("n2.ip.quarlo.net.")))}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<SrvEntry>{{"n1.ip.quarlo.net.", 443, 1, 5}, {"n2.ip.quarlo.net.", 80, 0, 5}}));

  struct Bad {
    const char* what;
    std::string wire;
  };
  const Bad bad[] = {
      {"name error", systemReply(0x8183, {})},
      {"no answers", systemReply(0x8180, {})},
      {"only a cname", systemReply(0x8180, {w::record(w::pointer(12), 5, w::name("alias.quarlo.net."))})},
      {"target with a space",
       systemReply(0x8180, {w::record(w::pointer(12), 33, w::srv(1, 1, 1, w::name("n1.quarlo.net."))),
                            w::record(w::pointer(12), 33,
                                      w::srv(1, 1, 1,
                                             "\x03"
                                             "a b" +
                                                 w::name("net.")))})},
      {"malformed", systemReply(0x8180, {w::record(w::pointer(12), 33, "\x00\x01")})},
      {"truncated",
       systemReply(0x8180, {w::record(w::pointer(12), 33, w::srv(1, 1, 1, w::name("n1.quarlo.net.")))}).substr(0, 40)},
  };
  for (const auto& b : bad) {
    const auto r = srvFromSystemReply(b.wire);
    EXPECT_FALSE(r) << b.what;
  }
}

// Where the lookups below print.
test::CapturedConsole out;

template <class T>
std::pair<T, std::string> captured(asio::awaitable<T> task) {
  out.take();
  T value = test::runAwaitable(std::move(task));
  return {std::move(value), out.take()};
}

TEST(SrvInfo, FailureTextAndPauseThenNothing) {
  std::function<Expected<std::vector<SrvEntry>>()> failing = [] {
    return Expected<std::vector<SrvEntry>>(fail("dns: lookup failed"));
  };
  const auto start = std::chrono::steady_clock::now();
  auto [entries, printed] = captured(srvInfoWith(failing, 300ms, out.console));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(printed, "查询SRV记录失败: 尝试修改DNS服务器 推荐修改为 114.114.114.114\n");
  EXPECT_EQ(kSrvFailurePause, 10s);

  std::function<Expected<std::vector<SrvEntry>>()> working = [] {
    return Expected<std::vector<SrvEntry>>({{"n1.", 443, 1, 0}});
  };
  auto [found, quiet] = captured(srvInfoWith(working, 10s, out.console));
  EXPECT_EQ(found, (std::vector<SrvEntry>{{"n1.", 443, 1, 0}}));
  EXPECT_EQ(quiet, "");
}

TEST(SrvInfo, BlockingLookupLeavesTheEventLoopFree) {
  std::function<Expected<std::vector<SrvEntry>>()> slow = [] {
    std::this_thread::sleep_for(400ms);
    return Expected<std::vector<SrvEntry>>({{"n1.", 1, 1, 1}});
  };
  int ticks = 0;
  auto both = [&]() -> asio::awaitable<std::vector<SrvEntry>> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&ticks]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 6; ++i) {
            t.expires_after(50ms);
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
          }
        },
        asio::detached);
    co_return co_await srvInfoWith(slow, 1s, out.console);
  };
  auto entries = test::runAwaitable(both());
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_GE(ticks, 5);
}

// A DNS-over-HTTPS resolver on loopback with a certificate for its IP address.
class DohTest : public testing::Test {
 protected:
  static constexpr const char* kAddress = "127.0.5.1";
  void resolve(TestReply reply, std::vector<std::string> certNames = {kAddress}) {
    server_ = std::make_unique<TestHttpServer>(
        TestHttpServer::Options{.address = kAddress, .tls = true, .certNames = std::move(certNames)},
        [reply](const TestRequest&) { return reply; });
  }
  std::pair<std::vector<SrvEntry>, std::string> lookup(std::chrono::milliseconds limit = 5000ms) {
    return captured(srvInfoDoHAt(kAddress, server_->port(), limit, out.console));
  }
  TestHttpServer& server() { return *server_; }

 private:
  std::unique_ptr<TestHttpServer> server_;
};

std::string dohAnswer(std::uint16_t flags, const std::vector<std::string>& answers) {
  std::string msg =
      w::header(0, flags, 1, static_cast<std::uint16_t>(answers.size())) + w::question(w::name(srvQueryName()));
  for (const auto& a : answers) msg += a;
  return msg;
}

TEST_F(DohTest, PostsTheQueryAndTakesSrvAnswersInAnswerOrder) {
  resolve(TestReply{
      .body = dohAnswer(0x8180, {w::record(w::pointer(12), 33, w::srv(5, 1, 2052, w::name("b.ip.quarlo.net."))),
                                 w::record(w::pointer(12), 5, w::name("alias.quarlo.net.")),
                                 w::record(w::pointer(12), 33, w::srv(1, 9, 443, w::name("a.ip.quarlo.net.")))})});
  auto [entries, printed] = lookup();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(entries, (std::vector<SrvEntry>{{"b.ip.quarlo.net.", 2052, 5, 1}, {"a.ip.quarlo.net.", 443, 1, 9}}));

  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const TestRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/dns-query");
  EXPECT_EQ(r.header("Accept"), "application/dns-message");
  EXPECT_EQ(r.header("Content-Type"), "application/dns-message");
  EXPECT_EQ(r.serverName, "");  // no SNI for an IP address; the certificate was checked against it
  auto query = dohQuery(0);
  ASSERT_TRUE(query);
  const std::string expected = *query;
  ASSERT_EQ(r.body.size(), expected.size());
  EXPECT_EQ(r.body.substr(2), expected.substr(2));
  EXPECT_NE(r.body.substr(0, 2), std::string(2, '\0'));  // the ID is never 0
}

TEST_F(DohTest, IdsVaryAndAreNeverZero) {
  resolve(TestReply{.body = dohAnswer(0x8183, {})});
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) lookup();
  for (const auto& r : server().requests()) {
    EXPECT_NE(r.body.substr(0, 2), std::string(2, '\0'));
    ids.insert(r.body.substr(0, 2));
  }
  EXPECT_GT(ids.size(), 10u);
}

TEST_F(DohTest, RepliesThatYieldNothing) {
  struct Case {
    const char* what;
    TestReply reply;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"name error without answers", TestReply{.body = dohAnswer(0x8183, {})}, ""},
      {"only a cname", TestReply{.body = dohAnswer(0x8180, {w::record(w::pointer(12), 5, w::name("a.quarlo.net."))})},
       ""},
      {"not a DNS message", TestReply{.body = "<html>bad gateway</html>"}, "Failed to unpack DNS response\n"},
      {"empty body", TestReply{.status = 502}, "Failed to unpack DNS response\n"},
      {"compression loop", TestReply{.body = w::header(1, 0x8180, 1, 0) + w::pointer(12) + w::u16(33) + w::u16(1)},
       "Failed to unpack DNS response\n"},
      {"body over the message cap", TestReply{.streamBytes = kDnsMessageCap + 1}, "Failed to unpack DNS response\n"},
      {"endless body", TestReply{.endless = true}, "Failed to unpack DNS response\n"},
      {"closed without reply", TestReply{.closeWithoutReply = true}, ""},
      {"a target that is not a host name",
       TestReply{.body = dohAnswer(0x8180, {w::record(w::pointer(12), 33, w::srv(1, 1, 443, w::name("a.quarlo.net."))),
                                            w::record(w::pointer(12), 33,
                                                      w::srv(1, 1, 443,
                                                             "\x0b"
                                                             "evil.test/x" +
                                                                 w::name("net.")))})},
       ""},
      {"a target with a space",
       TestReply{.body = dohAnswer(0x8180, {w::record(w::pointer(12), 33,
                                                      w::srv(1, 1, 443,
                                                             "\x05"
                                                             "a b.c" +
                                                                 w::name("quarlo.net.")))})},
       ""},
  };
  for (const auto& c : cases) {
    resolve(c.reply);
    auto [entries, printed] = lookup();
    EXPECT_TRUE(entries.empty()) << c.what;
    EXPECT_EQ(printed, c.printed) << c.what;
  }
}

TEST_F(DohTest, ErrorStatusWithAGoodMessageIsUsed) {
  resolve(TestReply{
      .status = 500,
      .body = dohAnswer(0x8180, {w::record(w::pointer(12), 33, w::srv(1, 0, 443, w::name("a.ip.quarlo.net.")))})});
  auto [entries, printed] = lookup();
  EXPECT_EQ(entries, (std::vector<SrvEntry>{{"a.ip.quarlo.net.", 443, 1, 0}}));
}

TEST_F(DohTest, CertificateForAnotherAddressGivesNothingQuietly) {
  resolve(TestReply{.body = dohAnswer(0x8180,
                                      {w::record(w::pointer(12), 33, w::srv(1, 0, 443, w::name("a.quarlo.net.")))})},
          {"127.0.5.9"});
  auto [entries, printed] = lookup();
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(DohTest, SilentResolverRunsIntoTheLimit) {
  resolve(TestReply{.stall = true});
  const auto start = std::chrono::steady_clock::now();
  auto [entries, printed] = lookup(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(printed, "");
}

TEST(DohRequest, AddressThatMakesNoUrlSaysSendQueryError) {
  auto [entries, printed] = captured(srvInfoDoHAt("bad resolver", 443, 1s, out.console));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(printed, "Send query error\n");
}

SrvLookup returning(std::vector<SrvEntry> entries, int* calls) {
  return [entries, calls]() -> asio::awaitable<std::vector<SrvEntry>> {
    ++*calls;
    co_return entries;
  };
}

TEST(SrvResult, SystemFirstThenDohThenNothing) {
  int systemCalls = 0, dohCalls = 0;
  auto [list, printed] = captured(
      srvResultWith(returning({{"n1.ip.quarlo.net.", 443, 1, 0}, {"n1.ip.quarlo.net.", 443, 1, 0}}, &systemCalls),
                    returning({{"x.", 1, 1, 1}}, &dohCalls), out.console));
  EXPECT_EQ(list, (std::vector<Srv>{{"n1.quarlo.net", 443, true}, {"n1.quarlo.net", 443, true}}));  // duplicates stay
  EXPECT_EQ(printed, "");
  EXPECT_EQ(dohCalls, 0);

  auto [viaDoh, switched] = captured(srvResultWith(
      returning({}, &systemCalls), returning({{"b.ip.q.", 80, 0, 0}, {"a.", 443, 1, 0}}, &dohCalls), out.console));
  EXPECT_EQ(viaDoh, (std::vector<Srv>{{"b.q", 80, false}, {"a", 443, true}}));
  EXPECT_EQ(switched, "使用DoH尝试获取解析\n");

  auto [none, gaveUp] = captured(srvResultWith(returning({}, &systemCalls), returning({}, &dohCalls), out.console));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(gaveUp, "使用DoH尝试获取解析\n无法获取解析，请检查网络连接\n");
}

TEST_F(DohTest, BothLookupsFailingPrintInOrder) {
  const std::string failedSystem = "查询SRV记录失败: 尝试修改DNS服务器 推荐修改为 114.114.114.114\n";
  struct Case {
    const char* what;
    std::string body;
    std::string printed;
  };
  const Case cases[] = {
      {"a body that does not parse", "garbage",
       failedSystem + "使用DoH尝试获取解析\nFailed to unpack DNS response\n无法获取解析，请检查网络连接\n"},
      // A reply that parses but names no usable host goes on as one without answers, quietly.
      {"a target that is not a host name",
       dohAnswer(0x8180, {w::record(w::pointer(12), 33,
                                    w::srv(1, 1, 443,
                                           "\x03"
                                           "a/b" +
                                               w::name("quarlo.net.")))}),
       failedSystem + "使用DoH尝试获取解析\n无法获取解析，请检查网络连接\n"},
      {"no answers", dohAnswer(0x8183, {}), failedSystem + "使用DoH尝试获取解析\n无法获取解析，请检查网络连接\n"},
  };
  for (const auto& c : cases) {
    resolve(TestReply{.body = c.body});
    const std::uint16_t port = server().port();
    SrvLookup system = [] {
      std::function<Expected<std::vector<SrvEntry>>()> failing = [] {
        return Expected<std::vector<SrvEntry>>(fail("x"));
      };
      return srvInfoWith(failing, 10ms, out.console);
    };
    SrvLookup doh = [port] { return srvInfoDoHAt(kAddress, port, 5s, out.console); };
    auto [list, printed] = captured(srvResultWith(system, doh, out.console));
    EXPECT_TRUE(list.empty()) << c.what;
    EXPECT_EQ(printed, c.printed) << c.what;
  }
}

}  // namespace
