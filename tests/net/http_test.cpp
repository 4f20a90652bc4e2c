// The HTTP client against in-process servers on loopback, with certificates from the test CA.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <thread>

#include "http_response.hpp"
#include "http_server.hpp"
#include "memory.hpp"
#include "net/http.hpp"
#include "run.hpp"

using namespace quarlo;
using namespace quarlo::net;
using namespace std::chrono_literals;
using test::flatten;
using test::peakResidentKiB;
using test::resetPeakResident;
using test::residentKiB;
using test::Response;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;

namespace {

Response exchange(const std::string& url, ExchangeLimits limits = {}, HttpRequest req = {}) {
  req.url = url;
  return flatten(test::runAwaitable(httpExchange(req, limits)));
}

// Connects to `address:port` and runs a pinned request for `url` over that connection.
Response pinned(const std::string& address, std::uint16_t port, const std::string& url, ExchangeLimits limits = {}) {
  return flatten(test::runAwaitable([&]() -> asio::awaitable<HttpResult> {
    auto c = co_await connectTcp(address, port, 1s);
    if (!c) co_return Unexpected<HttpFailure>{{HttpStage::Exchange, c.error().text, {}}};
    HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "Mozilla/5.0"}};
    co_return co_await pinnedExchange(std::move(c->socket), req, limits);
  }()));
}

TestReply ok(std::string body) {
  TestReply r;
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, SendsExactlyTheCallersHeadersAfterHost) {
  TestHttpServer server([](const TestRequest&) { return ok("pong"); });
  HttpRequest req;
  req.method = "POST";
  req.headers = {{"User-Agent", "QUARLO/x"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  req.body = "[1]";
  auto res = exchange(server.base() + "/sub-x/ip?a=1", {}, req);
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "pong");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/sub-x/ip?a=1");
  EXPECT_EQ(seen.body, "[1]");
  std::vector<std::string> names;
  for (const auto& h : seen.headers) names.push_back(h.name + ": " + h.value);
  EXPECT_EQ(names, (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()), "User-Agent: QUARLO/x",
                                             "Accept: */*", "Connection: keep-alive", "Content-Length: 3"}));
}

TEST(HttpClient, VerifiesTheCertificateAgainstTheHostOrIp) {
  TestHttpServer named({.address = "127.0.0.1", .tls = true, .certNames = {"localhost"}},
                       [](const TestRequest& r) { return ok("sni=" + r.serverName); });
  auto good = exchange(named.base("localhost") + "/x");
  ASSERT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.body, "sni=localhost");

  TestHttpServer wrong({.address = "127.0.0.1", .tls = true, .certNames = {"other.test"}},
                       [](const TestRequest&) { return ok("x"); });
  auto bad = exchange(wrong.base("localhost") + "/x");
  EXPECT_EQ(bad.stage, HttpStage::Exchange);
  EXPECT_NE(bad.error.find("certificate"), std::string::npos) << bad.error;
  EXPECT_TRUE(wrong.requests().empty());

  // An IP address host is checked against the certificate's IP names, with no SNI sent.
  TestHttpServer byIp({.address = "127.0.0.5", .tls = true, .certNames = {"127.0.0.5"}},
                      [](const TestRequest& r) { return ok("sni=" + r.serverName); });
  auto ip = exchange(byIp.base() + "/dns-query");
  ASSERT_TRUE(ip.ok()) << ip.error;
  EXPECT_EQ(ip.body, "sni=");
  TestHttpServer otherIp({.address = "127.0.0.6", .tls = true, .certNames = {"127.0.0.5"}},
                         [](const TestRequest&) { return ok("x"); });
  EXPECT_EQ(exchange(otherIp.base() + "/dns-query").stage, HttpStage::Exchange);
}

TEST(HttpClient, PinnedRequestNeverResolvesTheHost) {
  TestHttpServer edge({.address = "127.0.0.7", .tls = true, .certNames = {"trace.invalid"}},
                      [](const TestRequest& r) { return ok("host=" + r.header("Host") + " sni=" + r.serverName); });
  auto res = pinned("127.0.0.7", edge.port(), "https://trace.invalid/cdn-cgi/trace");
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.body, "host=trace.invalid sni=trace.invalid");
  auto seen = edge.requests().at(0);
  EXPECT_EQ(seen.target, "/cdn-cgi/trace");
  EXPECT_EQ(seen.header("Connection"), "close");
  EXPECT_EQ(seen.header("User-Agent"), "Mozilla/5.0");

  TestHttpServer plain({.address = "::1"}, [](const TestRequest& r) { return ok(r.localAddress); });
  auto v6 = pinned("::1", plain.port(), "http://trace.invalid/cdn-cgi/trace");
  ASSERT_TRUE(v6.ok()) << v6.error;
  EXPECT_EQ(v6.body, "::1");
}

TEST(HttpClient, FailureStages) {
  TestHttpServer server([](const TestRequest& r) {
    TestReply reply;
    if (r.target == "/headers-never-end") reply.raw = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(200000, 'a');
    if (r.target == "/garbage") reply.raw = "SSH-2.0-OpenSSH\r\n\r\n";
    if (r.target == "/short") reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    if (r.target == "/until-close") reply.raw = "HTTP/1.1 404 Not Found\r\n\r\nbody until close";
    if (r.target == "/hangup") reply.closeWithoutReply = true;
    return reply;
  });
  EXPECT_EQ(exchange("http://bad host/").stage, HttpStage::Request);
  EXPECT_EQ(exchange(server.base() + "/headers-never-end").stage, HttpStage::Exchange);
  EXPECT_EQ(exchange(server.base() + "/garbage").stage, HttpStage::Exchange);
  EXPECT_EQ(exchange(server.base() + "/hangup").stage, HttpStage::Exchange);
  auto shortBody = exchange(server.base() + "/short");
  EXPECT_EQ(shortBody.stage, HttpStage::Body);
  EXPECT_EQ(shortBody.body, "abc");  // what arrived stays readable
  auto untilClose = exchange(server.base() + "/until-close");
  ASSERT_TRUE(untilClose.ok()) << untilClose.error;
  EXPECT_EQ(untilClose.status, 404);
  EXPECT_EQ(untilClose.body, "body until close");

  // Nothing listens on this port any more once the server is gone.
  std::uint16_t closedPort;
  {
    TestHttpServer gone([](const TestRequest&) { return ok(""); });
    closedPort = gone.port();
  }
  auto refused = exchange("http://127.0.0.1:" + std::to_string(closedPort) + "/ping");
  EXPECT_EQ(refused.stage, HttpStage::Exchange);
  EXPECT_NE(refused.error.find("refused"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.rfind("Get \"http://127.0.0.1:", 0), 0u) << refused.error;
}

TEST(HttpClient, BodyCapFails) {
  TestHttpServer server([](const TestRequest&) { return ok(std::string(2 << 20, 'b')); });
  auto res = exchange(server.base() + "/big", {.timeout = 5s, .bodyCap = 1 << 20});
  EXPECT_EQ(res.stage, HttpStage::Body);
  EXPECT_LE(res.body.size(), 1u << 20);
  EXPECT_NE(res.error.find("limit"), std::string::npos) << res.error;
  EXPECT_TRUE(exchange(server.base() + "/big", {.timeout = 5s, .bodyCap = 2 << 20}).ok());
}

TEST(HttpClient, TimeLimitsFire) {
  TestHttpServer server([](const TestRequest& r) {
    TestReply reply;
    reply.stall = r.target == "/stall";
    reply.endless = r.target == "/endless";
    return reply;
  });
  TestHttpServer tlsStall({.address = "127.0.0.1", .tls = true, .certNames = {"localhost"}}, [](const TestRequest&) {
    TestReply reply;
    reply.stall = true;
    return reply;
  });
  for (const std::string& url : {server.base() + "/stall", tlsStall.base("localhost") + "/x"}) {
    const auto start = Clock::now();
    auto res = exchange(url, {.timeout = 300ms});
    const auto took = Clock::now() - start;
    EXPECT_EQ(res.stage, HttpStage::Exchange) << url;
    EXPECT_NE(res.error.find("time limit of 300ms exceeded"), std::string::npos) << res.error;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
  }
  // The pinned limit covers the body too: an endless body stops at the limit with its bytes counted.
  const auto start = Clock::now();
  auto endless =
      pinned("127.0.0.1", server.port(), "http://speed.invalid/endless", {.timeout = 400ms, .discardBody = true});
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_NE(endless.error.find("time limit of 400ms exceeded"), std::string::npos) << endless.error;
  EXPECT_EQ(endless.stage, HttpStage::Body);
  EXPECT_GT(endless.bodyBytes, 0u);
  EXPECT_TRUE(endless.body.empty());
  // A TLS peer that accepts the connection and never finishes the handshake.
  TestHttpServer silent({.address = "127.0.0.10", .silent = true}, [](const TestRequest&) { return TestReply{}; });
  auto stalledTls = pinned("127.0.0.10", silent.port(), "https://edge.invalid/x", {.timeout = 300ms});
  EXPECT_EQ(stalledTls.stage, HttpStage::Exchange);
  EXPECT_NE(stalledTls.error.find("time limit"), std::string::npos) << stalledTls.error;
}

TEST(HttpClient, StreamsAGibibyteWithoutHoldingIt) {
  constexpr std::uint64_t kSize = 1ull << 30;
  TestHttpServer server([](const TestRequest&) {
    TestReply reply;
    reply.streamBytes = kSize;
    return reply;
  });
  const long before = residentKiB();
  auto res = pinned("127.0.0.1", server.port(), "http://speed.invalid/__down?bytes=1073741824",
                    {.timeout = 120s, .discardBody = true});
  ASSERT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(res.bodyBytes, kSize);
  EXPECT_TRUE(res.body.empty());
  EXPECT_LT(residentKiB() - before, 64 * 1024) << "the body must not be held in memory";
}

// Chunk framing that never ends: Beast's chunk parser waits for the end of the line or trailer
// in the reading buffer, so only the buffer's bound stops it. Each path a reply can take (a plain
// exchange as the API and DoH make it, a pinned download that discards the body, a pinned
// exchange with a small cap as the trace makes it) must fail as a body read, long before its
// time limit, having held little memory. The server sends fast enough that an unbounded buffer
// would grow by hundreds of MiB before the limit.
TEST(HttpClient, EndlessChunkFramingFailsAsABodyReadWithBoundedMemory) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  struct Hostile {
    std::string target;
    std::string head;  // sent first, then `filler` without end
    char filler;
    std::string bodyBefore;  // what arrives as body before the framing goes on forever
  };
  const std::vector<Hostile> replies = {
      {"/chunk-size", chunked, '0', ""},
      {"/chunk-extension", chunked + "5;name=", 'a', ""},
      {"/trailer", chunked + "5\r\nhello\r\n0\r\nX-Trailer: ", 'a', "hello"},
  };
  TestHttpServer server([&](const TestRequest& r) {
    TestReply reply;
    for (const auto& h : replies)
      if (r.target == h.target) {
        reply.raw = h.head;
        reply.filler = h.filler;
      }
    reply.endless = true;
    reply.bytesPerSecond = 200u << 20;
    return reply;
  });
  struct Path {
    std::string name;
    bool pinned;
    ExchangeLimits limits;
  };
  const Path paths[] = {
      {"plain", false, {.timeout = 3s}},
      {"download", true, {.timeout = 3s, .discardBody = true}},
      {"capped", true, {.timeout = 3s, .bodyCap = 64 * 1024}},
  };
  for (const auto& path : paths) {
    for (const auto& hostile : replies) {
      SCOPED_TRACE(path.name + " " + hostile.target);
      ASSERT_TRUE(resetPeakResident());
      const long before = residentKiB();
      const auto start = Clock::now();
      auto res = path.pinned ? pinned("127.0.0.1", server.port(), "http://edge.invalid" + hostile.target, path.limits)
                             : exchange(server.base() + hostile.target, path.limits);
      EXPECT_LT(Clock::now() - start, 1s) << "the buffer's bound, not the time limit, ends it";
      EXPECT_EQ(res.stage, HttpStage::Body) << res.error;
      EXPECT_NE(res.error.find("chunk framing of the reply exceeds the limit"), std::string::npos) << res.error;
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.bodyBytes, hostile.bodyBefore.size());
      EXPECT_EQ(res.body, path.limits.discardBody ? "" : hostile.bodyBefore);
      EXPECT_LT(peakResidentKiB() - before, 16 * 1024);
    }
  }
  // Framing that trickles in never fills the buffer: the time limit ends it, still as a body read.
  TestHttpServer slow([&](const TestRequest&) {
    TestReply reply;
    reply.raw = chunked + "5;name=";
    reply.filler = 'a';
    reply.endless = true;
    reply.bytesPerSecond = 10'000;
    return reply;
  });
  const auto start = Clock::now();
  auto res = exchange(slow.base() + "/x", {.timeout = 400ms});
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(res.stage, HttpStage::Body);
  EXPECT_NE(res.error.find("time limit of 400ms exceeded"), std::string::npos) << res.error;
}

// A host whose name or address cannot be handed to OpenSSL for verification (an IPv6 zone, a
// name too long for SNI) must fail before the handshake: going on would check only the chain,
// and this server's certificate is from a trusted CA.
TEST(HttpClient, HostWhoseIdentityCannotBeSetFailsBeforeTheHandshake) {
  TestHttpServer server({.address = "127.0.0.1", .tls = true, .certNames = {"localhost", "127.0.0.1"}},
                        [](const TestRequest&) { return ok("served"); });
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"https://[fe80::1%lo]:" + port + "/x", "https://[fe80::1%99]:" + port + "/x",
                                 "https://" + std::string(300, 'a') + ":" + port + "/x"}) {
    SCOPED_TRACE(url.substr(0, 40));
    auto res = pinned("127.0.0.1", server.port(), url);
    EXPECT_EQ(res.stage, HttpStage::Exchange);
    EXPECT_NE(res.error.find(": tls: cannot "), std::string::npos) << res.error;
  }
  EXPECT_TRUE(server.requests().empty());
  // The same server by name and by address still verifies.
  for (const std::string& url : {server.base("localhost") + "/x", server.base() + "/x"}) {
    auto res = pinned("127.0.0.1", server.port(), url);
    ASSERT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.body, "served");
  }
}

TEST(HttpClient, ConnectBindsTheLocalAddress) {
  TestHttpServer server({.address = "127.0.0.9"}, [](const TestRequest&) { return ok(""); });
  // The socket must not outlive the io_context it belongs to: only plain facts leave the coroutine.
  struct Seen {
    bool connected = false;
    std::string local;
    std::string error;
    bool ordered = false;
  };
  auto attempt = [&](std::string host) {
    return test::runAwaitable([&, host]() -> asio::awaitable<Seen> {
      auto c = co_await connectTcp(host, server.port(), 1s, asio::ip::make_address("127.0.0.33"));
      Seen seen{c.has_value(), "", c ? "" : c.error().text, c && c->opened > c->started};
      if (c) seen.local = c->socket.local_endpoint().address().to_string();
      co_return seen;
    }());
  };
  auto v4 = attempt("127.0.0.9");
  ASSERT_TRUE(v4.connected) << v4.error;
  EXPECT_EQ(v4.local, "127.0.0.33");
  EXPECT_TRUE(v4.ordered);
  // An IPv4 local address cannot reach an IPv6 edge.
  auto v6 = attempt("::1");
  EXPECT_FALSE(v6.connected);
  EXPECT_FALSE(v6.error.empty());
}

TEST(HttpClient, ConnectTimeIsTheHandshakesNotTheBusyLoops) {
  TestHttpServer server({.address = "127.0.0.9"}, [](const TestRequest&) { return ok(""); });
  asio::io_context io;
  struct Seen {
    bool connected = false;
    std::string error;
    Clock::duration took{};
    std::optional<Clock::duration> kernel;
  } seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await connectTcp("127.0.0.9", server.port(), 1s);
        if (!c) {
          seen.error = c.error().text;
          co_return;
        }
        seen = {true, "", c->opened - c->started, kernelHandshakeTime(c->socket.native_handle())};
      },
      asio::detached);
  // Queued behind the connect's start: the loop is busy when the SYN-ACK arrives.
  asio::post(io, [] { std::this_thread::sleep_for(300ms); });
  io.run();
  ASSERT_TRUE(seen.connected) << seen.error;
  if (!seen.kernel) GTEST_SKIP() << "the kernel timed this loopback handshake below its resolution";
  EXPECT_EQ(seen.took, *seen.kernel);
  EXPECT_LT(seen.took, 100ms);
}

}  // namespace
