// The HTTP front under clients that misbehave: silence, trickling, oversized or malformed
// requests, pipelining, TLS, shutdown while requests are in progress, and the access log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

#include "fixture.hpp"
#include "forwarding_store.hpp"
#include "memory.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/front/client_counts.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;

// Holds the subscription lists back for a while, like a slow database query.
class SlowStore final : public ForwardingStore {
 public:
  SlowStore(server::Store& inner, std::chrono::milliseconds delay) : ForwardingStore(inner), delay_(delay) {}
  Expected<server::CatalogueRead> readCatalogue() override {
    auto read = ForwardingStore::readCatalogue();
    if (read && locationsBody_) read->locations = locationsBody_;
    return read;
  }
  // Serve this as the location table instead (a large reply for the send-queue tests).
  void serveLocations(std::string body) { locationsBody_ = std::move(body); }
  Expected<std::optional<server::StoredSubscription>> subscription(const std::string& s) override {
    std::this_thread::sleep_for(delay_);
    return ForwardingStore::subscription(s);
  }

 private:
  std::chrono::milliseconds delay_;
  std::optional<std::string> locationsBody_;
};

// A request that waits on the store: the list of a subscription nobody has.
const std::string kSlowTarget = "/sub/" + std::string(48, '0');

// A client that asks for `target` and never reads the reply, with a small receive window so
// the reply cannot vanish into kernel buffers. Closed when it goes.
class NonReader {
 public:
  NonReader(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~NonReader() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class FrontTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = server::openStore(db_.url(), 2);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened.value());
  }
  RunningServer& serve(server::FrontLimits limits = {}, bool https = false, server::Store* store = nullptr,
                       bool metrics = false) {
    RunningServer::Options o;
    o.config = defaultServiceConfig();
    o.limits = limits;
    o.https = https;
    o.metrics = metrics;
    server_ = std::make_unique<RunningServer>(store != nullptr ? *store : *store_, o);
    return *server_;
  }
  void expectStillServing() { EXPECT_EQ(httpGet(server_->base() + "/ping").body, "pong"); }
  // Serves `slow` with one worker and holds that worker with a request that waits on the store;
  // its reply.
  std::future<Response> holdTheOnlyWorker(SlowStore& slow, std::chrono::milliseconds queueWait) {
    server::FrontLimits limits;
    limits.workers = 1;
    limits.queueWait = queueWait;
    serve(limits, false, &slow);
    auto held = std::async(std::launch::async, [base = server_->base()] { return httpGet(base + kSlowTarget); });
    std::this_thread::sleep_for(100ms);
    return held;
  }

  TestDatabase db_{Backend::Sqlite};
  std::unique_ptr<server::Store> store_;
  std::unique_ptr<RunningServer> server_;
};

server::FrontLimits quickLimits() {
  server::FrontLimits l;
  l.readTimeout = 400ms;
  l.headerLimit = 1024;
  l.bodyLimit = 2048;
  return l;
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Connections held open, idle, until it goes.
class HeldConnections {
 public:
  HeldConnections(std::uint16_t port, int count, const std::string& from = "") {
    for (int i = 0; i < count; ++i) fds_.push_back(connectLoopback(port, from));
  }
  ~HeldConnections() { release(); }
  bool ok() const { return std::find(fds_.begin(), fds_.end(), -1) == fds_.end(); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

std::uint16_t portOf(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Closed by the server as soon as it was accepted, without a byte of reply.
bool closedAtOnce(std::uint16_t port, const std::string& from = "") {
  const auto r = rawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 1000, 0, from);
  return r.closed && r.received.empty() && r.elapsed < 900ms;
}

TEST_F(FrontTest, SilentClientIsDisconnectedAfterTheReadTimeout) {
  serve(quickLimits());
  const auto r = rawExchange(server_->port(), "", 5000);
  EXPECT_TRUE(r.closed);
  EXPECT_GE(r.elapsed, 300ms);
  EXPECT_LT(r.elapsed, 2500ms);
  EXPECT_EQ(r.received, "");
  expectStillServing();
}

TEST_F(FrontTest, TricklingClientIsDisconnectedThoughBytesKeepComing) {
  serve(quickLimits());
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow-loris-test\r\n\r\n";
  // One byte every 50 ms would take over 3 s; the whole request must arrive within 400 ms.
  const auto r = rawExchange(server_->port(), request, 5000, 50);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.elapsed, 2000ms);
  EXPECT_EQ(r.received, "");
  expectStillServing();
  bool logged = false;
  for (const auto& line : server_->log())
    logged = logged || line.find("no complete request within 400ms") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(FrontTest, OversizedOrMalformedRequestsGetAnErrorEnvelopeAndAClosedConnection) {
  serve(quickLimits());
  // The upload with its right token: a wrong one is refused before any of this is looked at.
  const std::string upload = "POST /sub-" + std::string(kTestSubToken) + "/ip HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST /sub-x/ip HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413"},
      {upload + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, '\0'), "HTTP/1.1 400"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
      // Chunk framing that carries no body bytes is bounded too: a chunk-size line, an
      // extension or a trailer may not outgrow the header limit.
      {upload + "Transfer-Encoding: chunked\r\n\r\n" + std::string(5000, '0') + "1\r\n", "HTTP/1.1 413"},
      {upload + "Transfer-Encoding: chunked\r\n\r\n1;x=" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {upload + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " + std::string(5000, 't') + "\r\n\r\n",
       "HTTP/1.1 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const auto r = rawExchange(server_->port(), c.request, 3000);
    EXPECT_TRUE(startsWith(r.received, c.status)) << r.received.substr(0, 200);
    EXPECT_NE(r.received.find("{\"err\":"), std::string::npos);
    EXPECT_TRUE(r.closed);
  }
  expectStillServing();
}

TEST_F(FrontTest, KeepAlivePipeliningAndExpectContinue) {
  server::FrontLimits limits;
  limits.readTimeout = 800ms;
  serve(limits);
  const std::string one = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto r =
      rawExchange(server_->port(), one + one + "GET /tcpurl HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
  EXPECT_TRUE(r.closed);  // after the third, which asked for it
  std::size_t replies = 0;
  for (std::size_t pos = 0; (pos = r.received.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++replies;
  EXPECT_EQ(replies, 3u);
  EXPECT_NE(r.received.find("\r\n\r\npong"), std::string::npos);
  EXPECT_TRUE(r.received.size() > 14 && r.received.substr(r.received.size() - 14) == "speed.lab.test");

  const std::string body = R"([{"Ip":"10.0.0.1","Port":443}])";
  const auto c = rawExchange(server_->port(),
                             "POST /sub-" + std::string(kTestSubToken) +
                                 "/ip HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body,
                             3000);
  EXPECT_TRUE(startsWith(c.received, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << c.received;
}

TEST_F(FrontTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInProgress) {
  SlowStore slow(*store_, 800ms);
  serve({}, false, &slow);
  const std::uint16_t port = server_->port();
  const std::string base = server_->base();
  auto inProgress = std::async(std::launch::async, [&] { return httpGet(base + kSlowTarget); });
  auto idle = std::async(std::launch::async, [&] { return rawExchange(port, "", 8000); });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  const auto took = std::chrono::steady_clock::now() - before;
  const auto answered = inProgress.get();
  ASSERT_TRUE(answered.ok()) << answered.error;
  EXPECT_EQ(answered.status, 404);
  EXPECT_NE(answered.body.find("no subscription with this code"), std::string::npos) << answered.body;
  const auto closed = idle.get();
  EXPECT_TRUE(closed.closed);
  EXPECT_LT(closed.elapsed, 2000ms);           // not the 10 s read timeout: shutdown closed it
  EXPECT_GE(took, 400ms);                      // waited for the slow request
  EXPECT_LT(took, 5s);                         // and no longer
  EXPECT_FALSE(httpGet(base + "/ping").ok());  // no longer listening
}

TEST_F(FrontTest, GraceTimeBoundsTheShutdown) {
  SlowStore slow(*store_, 2500ms);
  server::FrontLimits limits;
  limits.shutdownGrace = 300ms;
  serve(limits, false, &slow);
  const std::string base = server_->base();
  auto stuck = std::async(std::launch::async, [&] { return httpGet(base + kSlowTarget); });
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2000ms);
  EXPECT_FALSE(stuck.get().ok());
  bool logged = false;
  for (const auto& line : server_->log())
    logged = logged || line.find("still busy after the grace time") != std::string::npos;
  EXPECT_TRUE(logged);
  server_.reset();  // waits for the worker still inside the slow query
}

TEST_F(FrontTest, ARequestThatFindsNoFreeWorkerInTimeIsAnswered503) {
  SlowStore slow(*store_, 1500ms);
  auto first = holdTheOnlyWorker(slow, 300ms);
  const std::string base = server_->base();
  const auto start = std::chrono::steady_clock::now();
  const auto second = httpGet(base + kSlowTarget);
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_NE(second.body.find("{\"err\":"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  // What needs no database is answered meanwhile, without a worker: the catalogue too.
  EXPECT_EQ(httpGet(base + "/version").status, 200);
  EXPECT_EQ(httpGet(base + "/as").status, 200);
  EXPECT_EQ(first.get().status, 404);  // the request that had the worker is answered in full
}

TEST_F(FrontTest, RepliesHeldBySlowReadersAreBoundedTogether) {
  SlowStore big(*store_, 0ms);
  const std::string table(16u << 20, ' ');  // larger than any socket buffers on the way
  big.serveLocations(table);
  server::FrontLimits limits;
  limits.sendQueueLimit = table.size() + table.size() / 2;
  serve(limits, false, &big);
  const auto port = server_->port();
  {
    NonReader stuck(port, "/locations");
    ASSERT_TRUE(stuck.ok());
    std::this_thread::sleep_for(300ms);
    const auto refused = httpGet(server_->base() + "/locations");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("{\"locations-err\":"), std::string::npos) << refused.body.substr(0, 200);
    // Small replies are not held back.
    EXPECT_EQ(httpGet(server_->base() + "/as").status, 200);
  }
  // Once the slow reader is gone its share is free again.
  int status = 0;
  std::size_t size = 0;
  for (int i = 0; i < 40 && status != 200; ++i) {
    const auto r = httpGet(server_->base() + "/locations");
    status = r.status, size = r.body.size();
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(size, table.size());
}

TEST_F(FrontTest, HttpsListenerServesTheSameApiAndBoundsSilentHandshakes) {
  server::FrontLimits limits;
  limits.readTimeout = 400ms;
  serve(limits, true);
  const auto pong = httpGet(server_->tlsBase() + "/ping");  // verified against the test CA
  ASSERT_TRUE(pong.ok()) << pong.error;
  EXPECT_EQ(pong.body, "pong");
  EXPECT_EQ(httpGet(server_->tlsBase() + "/tcpurl").body, "speed.lab.test");
  const std::string tlsBase = server_->tlsBase();
  const auto port = static_cast<std::uint16_t>(std::stoi(tlsBase.substr(tlsBase.rfind(':') + 1)));
  const auto silent = rawExchange(port, "", 5000);
  EXPECT_TRUE(silent.closed);
  EXPECT_LT(silent.elapsed, 2500ms);
  expectStillServing();
}

TEST_F(FrontTest, AccessLogHasOneLinePerRequestAndNoSecrets) {
  serve();
  const std::string base = server_->base();
  httpGet(base + "/ip?ASN=0&Port=0&IATA=0");
  auto up = httpPost(base + "/sub-" + std::string(kTestSubToken) + "/ip", R"([{"Ip":"10.0.0.1","Port":443}])");
  const auto code = up.body.substr(up.body.find("\"sub_link\":\"") + 12, 48);
  EXPECT_EQ(httpGet(base + "/sub/" + code).body, "10.0.0.1:443\n");
  httpPost(base + "/sub-wrong-token/ip", "[]");
  server_->stop();
  const auto log = server_->log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("\"GET /ip?ASN=0&Port=0&IATA=0\" 200 2 "), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"POST /sub-***/ip\" 200 "), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("\"GET /sub/***\" 200 13 "), std::string::npos) << log[2];
  EXPECT_NE(log[3].find("\"POST /sub-***/ip\" 403 "), std::string::npos) << log[3];
  for (const auto& line : log) {
    EXPECT_EQ(line.find(kTestSubToken), std::string::npos) << line;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
  }
}

TEST_F(FrontTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  server::FrontLimits limits;
  limits.maxConnections = 2;
  limits.readTimeout = 3s;
  serve(limits);
  const std::uint16_t port = server_->port();
  auto a = std::async(std::launch::async, [&] { return rawExchange(port, "", 1500); });
  auto b = std::async(std::launch::async, [&] { return rawExchange(port, "", 1500); });
  std::this_thread::sleep_for(300ms);
  const auto third = rawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  EXPECT_TRUE(third.closed);
  EXPECT_EQ(third.received, "");
  EXPECT_FALSE(a.get().closed);  // the first two are left alone
  EXPECT_FALSE(b.get().closed);
  std::this_thread::sleep_for(100ms);
  expectStillServing();
}

TEST(ClientCounts, AnIpv4AddressOrAnIpv6Slash64IsOneClient) {
  server::ClientCounts clients({{32, 2}}, {{64, 2}}, {*server::parseAddressRange("192.0.2.0/28")});
  const struct {
    const char *a, *b;
    bool same;
  } keys[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},  // privacy addresses of one household
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"198.51.100.7", "::ffff:198.51.100.7", true},
      {"198.51.100.7", "198.51.100.8", false},
  };
  // Two addresses are one client when one's connection takes a place the other then lacks.
  for (const auto& k : keys) {
    SCOPED_TRACE(std::string(k.a) + " " + k.b);
    auto a1 = clients.share(k.a), a2 = clients.share(k.a), b = clients.share(k.b);
    ASSERT_TRUE(a1.add(1) && a2.add(1));
    EXPECT_EQ(!b.add(1), k.same);
  }
  auto household = clients.share("2001:db8:1:2::1");
  ASSERT_TRUE(household.add(1));
  EXPECT_EQ(clients.holds("2001:db8:1:2::/64"), 1u);
  std::vector<server::ClientCounts::Share> proxied;  // the trusted proxy is not counted
  for (int i = 0; i < 10; ++i) {
    proxied.push_back(clients.share("192.0.2.9"));
    EXPECT_TRUE(proxied.back().add(1));
  }
  auto nonsense = clients.share("not an address");
  EXPECT_TRUE(nonsense.add(100));

  std::optional<server::ClientCounts::Share> second(clients.share("2001:db8:1:2::beef"));
  ASSERT_TRUE(second->add(1));
  auto third = clients.share("2001:db8:1:2::2");
  EXPECT_FALSE(third.add(1));
  EXPECT_EQ(third.fullBlock(), "2001:db8:1:2::/64");
  EXPECT_EQ(third.fullHolds(), 2u);
  auto next = clients.share("2001:db8:1:3::1");
  EXPECT_TRUE(next.add(1));  // the next /64 is another client
  second.reset();
  EXPECT_EQ(clients.holds("2001:db8:1:2::/64"), 1u);
  EXPECT_TRUE(third.add(1));  // a place is given back when its connection ends
}

TEST(ClientCounts, NestedNetworksEachHaveTheirOwnCap) {
  // Per /64 3, per /56 4, per /48 5; per IPv4 address 2 and per /24 3.
  server::ClientCounts counts({{32, 2}, {24, 3}}, {{64, 3}, {56, 4}, {48, 5}}, {});
  std::vector<server::ClientCounts::Share> held;
  auto take = [&](const char* address) {
    held.push_back(counts.share(address));
    return held.back().add(1) ? std::string() : held.back().fullBlock();
  };
  EXPECT_EQ(take("2001:db8:0:100::1"), "");
  EXPECT_EQ(take("2001:db8:0:101::1"), "");
  EXPECT_EQ(take("2001:db8:0:102::1"), "");
  EXPECT_EQ(take("2001:db8:0:103::1"), "");
  EXPECT_EQ(take("2001:db8:0:1ff::1"), "2001:db8:0:100::/56");  // 160 /64s of one /56 are one customer
  EXPECT_EQ(take("2001:db8:0:200::1"), "");
  EXPECT_EQ(take("2001:db8:0:300::1"), "2001:db8::/48");
  EXPECT_EQ(take("2001:db8:1::1"), "");  // another /48
  EXPECT_EQ(take("203.0.113.1"), "");
  EXPECT_EQ(take("203.0.113.1"), "");
  EXPECT_EQ(take("203.0.113.1"), "203.0.113.1/32");
  EXPECT_EQ(take("203.0.113.2"), "");
  EXPECT_EQ(take("203.0.113.3"), "203.0.113.0/24");
  EXPECT_EQ(take("203.0.114.3"), "");
  // A refused share holds nothing: what the blocks hold is what was admitted.
  EXPECT_EQ(counts.holds("2001:db8::/48"), 5u);
  EXPECT_EQ(counts.holds("203.0.113.0/24"), 3u);
  held.clear();
  EXPECT_EQ(counts.holds("2001:db8::/48"), 0u);
  EXPECT_EQ(counts.holds("203.0.113.0/24"), 0u);
}

TEST_F(FrontTest, ANetworkAtItsCapIsRefusedWhileOtherNetworksAreServed) {
  server::FrontLimits limits;
  limits.maxConnectionsPerClient = 2;
  limits.maxConnectionsPer24 = 3;
  serve(limits);
  const std::uint16_t port = server_->port();
  HeldConnections a(port, 2, "127.0.0.3");
  HeldConnections b(port, 1, "127.0.0.4");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(closedAtOnce(port, "127.0.0.9"));  // same /24, a client of its own
  EXPECT_EQ(requestFrom("127.0.1.9", port, "GET", "/ping").body, "pong");
  bool logged = false;
  for (const auto& line : server_->log())
    logged = logged || line.find("refusing connections from 127.0.0.0/24: 3 already open") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(FrontTest, OneClientCannotTakeEveryConnectionOfTheMetricsListener) {
  server::FrontLimits limits;
  limits.metricsConnections = 16;
  limits.metricsConnectionsPerClient = 2;
  serve(limits, false, nullptr, /*metrics*/ true);
  const std::uint16_t metricsPort = portOf(server_->metricsBase());
  HeldConnections idle(metricsPort, 2, "127.0.0.6");
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(closedAtOnce(metricsPort, "127.0.0.6"));
  EXPECT_EQ(requestFrom("127.0.0.7", metricsPort, "GET", "/metrics").status, 200);
}

TEST_F(FrontTest, OneClientAtItsCapIsRefusedWhileOthersAndTheTrustedProxyAreServed) {
  server::FrontLimits limits;
  limits.maxConnectionsPerClient = 2;
  limits.trustedProxies = {*server::parseAddressRange("127.0.0.5")};
  serve(limits);
  const std::uint16_t port = server_->port();
  HeldConnections greedy(port, 2, "127.0.0.3");
  HeldConnections proxy(port, 3, "127.0.0.5");
  ASSERT_TRUE(greedy.ok() && proxy.ok());
  EXPECT_TRUE(closedAtOnce(port, "127.0.0.3"));
  EXPECT_EQ(requestFrom("127.0.0.4", port, "GET", "/ping").body, "pong");
  EXPECT_EQ(requestFrom("127.0.0.5", port, "GET", "/ping").body, "pong");
  greedy.release();
  // Its places came back when its connections ended.
  EXPECT_TRUE(eventually([&] { return requestFrom("127.0.0.3", port, "GET", "/ping").body == "pong"; }));
  bool logged = false;
  for (const auto& line : server_->log())
    logged = logged || line.find("refusing connections from 127.0.0.3/32: 2 already open") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(FrontTest, TheMetricsListenerHasConnectionsOfItsOwn) {
  server::FrontLimits limits;
  limits.maxConnections = 2;
  limits.metricsConnections = 2;
  serve(limits, false, nullptr, /*metrics*/ true);
  const std::uint16_t port = server_->port(), metricsPort = portOf(server_->metricsBase());
  {
    HeldConnections api(port, 2, "127.0.0.6");
    ASSERT_TRUE(api.ok());
    EXPECT_TRUE(closedAtOnce(port));
    const auto scrape = requestFrom("127.0.0.6", metricsPort, "GET", "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("quarlo_server_connections_refused_total{reason=\"max-connections\"}"),
              std::string::npos);
  }
  HeldConnections scrapers(metricsPort, 2);
  ASSERT_TRUE(scrapers.ok());
  EXPECT_TRUE(closedAtOnce(metricsPort));
  // The idle scrapers take no API connection.
  EXPECT_TRUE(eventually([&] { return requestFrom("127.0.0.6", port, "GET", "/ping").body == "pong"; }));
}

TEST_F(FrontTest, ABodyIsRefusedUnreadWhereNoEndpointTakesOne) {
  server::FrontLimits limits;
  limits.readTimeout = 2s;
  serve(limits);
  const std::string upload = "/sub-" + std::string(kTestSubToken) + "/ip";
  const std::string entry = R"([{"Ip":"10.0.0.1","Port":443}])";
  const auto hex = [](std::size_t n) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%zx", n);
    return std::string(digits);
  };
  struct Case {
    std::string request;
    const char* status;
    const char* member;  // of the error reply; empty for a success
  } cases[] = {
      // Declared and never sent: the refusal cannot have waited for it.
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n", "HTTP/1.1 413", "{\"err\":"},
      // A method the endpoint does not answer is what a client most needs to hear.
      {"POST /as HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n", "HTTP/1.1 405", "{\"err\":"},
      {"GET /as HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413", "{\"err\":"},
      {"GET /locations HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413", "{\"locations-err\":"},
      {"GET /version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 413", "{\"error\":"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 413", "{\"err\":"},
      // No body, or an empty one, is no reason to refuse.
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", ""},
      // The upload takes its body, declared or chunked.
      {"POST " + upload + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(entry.size()) + "\r\n\r\n" + entry,
       "HTTP/1.1 200", ""},
      {"POST " + upload + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + "10\r\n" +
           entry.substr(0, 16) + "\r\n" + hex(entry.size() - 16) + "\r\n" + entry.substr(16) + "\r\n0\r\n\r\n",
       "HTTP/1.1 200", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const auto r = rawExchange(server_->port(), c.request, 1500);
    EXPECT_TRUE(startsWith(r.received, c.status)) << r.received.substr(0, 200);
    if (*c.member != '\0') {
      EXPECT_NE(r.received.find(c.member), std::string::npos) << r.received;
    }
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.elapsed, 1000ms);
  }
  expectStillServing();
}

TEST_F(FrontTest, BodiesBeingReceivedShareOneBudget) {
  server::FrontLimits limits;
  limits.bodyLimit = 2048;
  limits.bodyBudget = 4096;
  limits.readTimeout = 3s;
  serve(limits);
  const std::uint16_t port = server_->port();
  const std::string upload = "POST /sub-" + std::string(kTestSubToken) +
                             "/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2048\r\n\r\n";
  // Two uploads from two clients whose bodies are nearly in hold the whole budget.
  std::vector<int> fds;
  for (const char* from : {"127.0.0.8", "127.0.0.18"}) {
    const int fd = connectLoopback(port, from);
    ASSERT_GE(fd, 0);
    const std::string partial = upload + std::string(2040, ' ');
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const auto refused = requestFrom("127.0.0.9", port, "POST", "/sub-" + std::string(kTestSubToken) + "/ip",
                                   "[" + std::string(100, ' ') + "]");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("{\"err\":"), std::string::npos) << refused.body;
  EXPECT_EQ(requestFrom("127.0.0.9", port, "GET", "/ping").body, "pong");  // requests without a body go on
  for (int fd : fds) ::close(fd);                                          // abandoned halfway: their shares come back
  EXPECT_TRUE(eventually([&] {
    return requestFrom("127.0.0.9", port, "POST", "/sub-" + std::string(kTestSubToken) + "/ip", "[]").status == 200;
  }));
}

// Lengths declared and never sent cost nothing: one client announcing big bodies on every
// connection it may hold locks nobody out, and neither does a token it lacks.
TEST_F(FrontTest, BodiesAreChargedAsTheyArriveAndPerClient) {
  server::FrontLimits limits;
  limits.bodyLimit = 2048;
  limits.bodyBudget = 8192;
  limits.clientBodyBudget = 2048;
  limits.readTimeout = 3s;
  serve(limits);
  const std::uint16_t port = server_->port();
  const std::string head = "POST /sub-" + std::string(kTestSubToken) +
                           "/ip HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2048\r\n\r\n";
  std::vector<int> fds;
  auto open = [&](const std::string& from, const std::string& bytes) {
    const int fd = connectLoopback(port, from);
    if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  };
  for (int i = 0; i < 8; ++i) open("127.0.0.11", head);  // 16 KiB declared, nothing sent
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requestFrom("127.0.0.12", port, "POST", "/sub-" + std::string(kTestSubToken) + "/ip", "[]").status, 200);
  // One client's bodies in flight are bounded by its own budget, not only by everyone's.
  open("127.0.0.13", head + std::string(1500, ' '));
  std::this_thread::sleep_for(200ms);
  const auto own = requestFrom("127.0.0.13", port, "POST", "/sub-" + std::string(kTestSubToken) + "/ip",
                               "[" + std::string(1000, ' ') + "]");
  EXPECT_EQ(own.status, 503);
  EXPECT_NE(own.body.find("from your network"), std::string::npos) << own.body;
  EXPECT_EQ(requestFrom("127.0.0.14", port, "POST", "/sub-" + std::string(kTestSubToken) + "/ip",
                        "[" + std::string(1000, ' ') + "]")
                .status,
            200);
  for (int fd : fds) ::close(fd);
}

TEST_F(FrontTest, BodiesAreRefusedBeforeTheyAreReadAndTheRefusalArrivesWhileOneIsSent) {
  server::FrontLimits limits;
  limits.readTimeout = 3s;
  serve(limits);
  const std::uint16_t port = server_->port();
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      // Declared, never sent: the token is checked first.
      {"POST /sub-" + std::string(kOtherSubToken) + "/ip HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n",
       "HTTP/1.1 403"},
      // The page's form posts a code: a few KiB is all it takes.
      {"POST /subscribe HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413"},
      // Sent while refused: the client reads the refusal, not a reset.
      {"POST /subscribe HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'c'),
       "HTTP/1.1 413"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'c'), "HTTP/1.1 413"},
      {"POST /sub-" + std::string(kOtherSubToken) + "/ip HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" +
           std::string(60000, 'c'),
       "HTTP/1.1 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const auto r = rawExchange(port, c.request, 2500);
    EXPECT_TRUE(startsWith(r.received, c.status)) << r.received.substr(0, 200);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.elapsed, 1500ms);
  }
  expectStillServing();
}

// A reply not cached yet is rendered once, however many clients ask for it at the same time:
// each of the others finds it cached, on the event loop or behind the rendering. With r
// renderings, k requests sent to the renderer, 6 + k looks in the cache, of which k + r miss:
// the hits are 6 - r whatever k was.
TEST_F(FrontTest, AReplyAskedForByManyAtOnceIsRenderedOnce) {
  auto list = realisticCandidates(30000);
  for (auto& c : list) c.Uuid = server::randomUuid();
  ASSERT_TRUE(store_->importCandidates(list, false, server::nowNanos()));
  serve();
  const std::uint16_t port = server_->port();
  const double hits = metricValue("quarlo_server_reply_cache_hits_total");
  std::vector<std::future<RawReply>> asked;
  for (int i = 0; i < 6; ++i)
    asked.push_back(std::async(std::launch::async, [port, i] {
      return requestFrom("127.0.0." + std::to_string(20 + i), port, "GET", "/ip?ASN=0&Port=0&IATA=0");
    }));
  std::size_t size = 0;
  for (auto& a : asked) {
    const RawReply r = a.get();
    EXPECT_EQ(r.status, 200);
    if (size == 0) size = r.body.size();
    EXPECT_EQ(r.body.size(), size);
  }
  EXPECT_GT(size, 30000u * 40);
  EXPECT_EQ(metricValue("quarlo_server_reply_cache_hits_total") - hits, 5);
  expectStillServing();
}

TEST_F(FrontTest, ARequestGivenUpInTheQueueIsFreedAtOnce) {
  SlowStore slow(*store_, 3000ms);
  auto stuck = holdTheOnlyWorker(slow, 200ms);
  const std::string body(1000 * 1000, ' ');
  const std::size_t before = heapInUseBytes();
  for (int i = 0; i < 8; ++i) {
    const auto r =
        requestFrom("127.0.0.10", server_->port(), "POST", "/sub-" + std::string(kTestSubToken) + "/ip", body);
    EXPECT_EQ(r.status, 503);
  }
  // Eight bodies of 1 MB waited behind the stuck worker; none of them is still held.
  ASSERT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the worker was free again too soon to tell";
  const std::size_t after = heapInUseBytes();
  EXPECT_LT(after, before + (2u << 20)) << "held " << (after - before) << " bytes more";
  EXPECT_EQ(stuck.get().status, 404);  // the held request: a subscription nobody has
}

}  // namespace
}  // namespace quarlo::test
