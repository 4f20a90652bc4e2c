// Our own name lookup (the static build's): the two files it reads, and real exchanges with name
// servers on loopback that answer well, badly, truncated or not at all.
#include <gtest/gtest.h>

#include <chrono>

#include "dns_peer.hpp"
#include "dns_wire.hpp"
#include "net/dns.hpp"
#include "net/stub_resolver.hpp"

using namespace quarlo;
using namespace quarlo::net;
namespace w = quarlo::test::wire;
using boost::asio::ip::make_address;

namespace {

// A name server over UDP on 127.0.0.1 (on `port`, or any), on its own thread: each request gets
// the datagrams the handler returns, in order (none: it stays silent).
class UdpDnsPeer {
 public:
  using Handler = std::function<std::vector<std::string>(const std::string& request)>;

  explicit UdpDnsPeer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  UdpDnsPeer(const UdpDnsPeer&) = delete;
  UdpDnsPeer& operator=(const UdpDnsPeer&) = delete;
  ~UdpDnsPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const auto n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      ++requests_;
      for (const auto& datagram : handler_(std::string(buffer, static_cast<std::size_t>(n))))
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  Handler handler_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t idOf(const std::string& request) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(request[0]) << 8 |
                                    static_cast<unsigned char>(request[1]));
}
// The question section as the request carries it (one question, right after the header).
std::string questionOf(const std::string& request) { return request.substr(12); }
std::uint16_t typeOf(const std::string& request) {
  const auto q = questionOf(request);
  return static_cast<std::uint16_t>(static_cast<unsigned char>(q[q.size() - 4]) << 8 |
                                    static_cast<unsigned char>(q[q.size() - 3]));
}

// A reply to `request` with `flags` and the given answer records.
std::string reply(const std::string& request, std::uint16_t flags, const std::vector<std::string>& answers = {}) {
  std::string out =
      w::header(idOf(request), flags, 1, static_cast<std::uint16_t>(answers.size())) + questionOf(request);
  for (const auto& a : answers) out += a;
  return out;
}

constexpr std::uint16_t kAnswer = 0x8180;  // reply, recursion desired and available, NOERROR
const std::string kHost = "speed.lab.test";
const std::string kA = w::record(w::name(kHost), dns::kTypeA, std::string("\xC6\x13\x01\x01", 4));  // 198.19.1.1
const std::string kAAAA =
    w::record(w::name(kHost), dns::kTypeAAAA,
              std::string("\x20\x01\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16));

// A and AAAA as a well-behaved server gives them.
std::vector<std::string> goodAnswer(const std::string& request) {
  return {reply(request, kAnswer, {typeOf(request) == dns::kTypeA ? kA : kAAAA})};
}

stub::ResolverConfig configFor(std::vector<std::uint16_t> ports,
                               std::chrono::milliseconds timeout = std::chrono::seconds(2), int attempts = 1) {
  stub::ResolverConfig config;
  for (auto port : ports) config.servers.push_back({make_address("127.0.0.1"), port});
  config.timeout = timeout;
  config.attempts = attempts;
  return config;
}

std::vector<std::string> texts(const std::vector<boost::asio::ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

std::vector<std::string> lookup(const stub::ResolverConfig& config, std::string& error, std::string_view hosts = "") {
  auto found = stub::lookupHost(kHost, config, hosts);
  if (!found) {
    error = found.error();
    return {};
  }
  return texts(*found);
}

TEST(StubResolverConfig, ReadsServersAndOptionsAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    std::vector<std::string> servers;
    int timeoutSeconds;
    int attempts;
  };
  const Case cases[] = {
      {"", {"127.0.0.1"}, 5, 2},
      {"# comment only\n; and this\n", {"127.0.0.1"}, 5, 2},
      {"nameserver 198.18.0.53\n", {"198.18.0.53"}, 5, 2},
      {"nameserver 198.18.0.53 # lab stub\nnameserver 2001:2::53\n", {"198.18.0.53", "2001:2::53"}, 5, 2},
      {"nameserver a.b.c.d\nnameserver\nnameserver 10.0.0.1\n", {"10.0.0.1"}, 5, 2},
      {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"},
       5,
       2},
      {"search lan\r\noptions ndots:2 timeout:1 attempts:3\r\nnameserver\t192.168.1.1\r\n", {"192.168.1.1"}, 1, 3},
      {"options timeout:0 attempts:99\n", {"127.0.0.1"}, 1, 5},
      {"options timeout:9999 attempts:x\n", {"127.0.0.1"}, 5, 2},
      {"options timeout:31\n", {"127.0.0.1"}, 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = stub::parseResolvConf(c.text);
    std::vector<std::string> servers;
    for (const auto& s : config.servers) {
      servers.push_back(s.address.to_string());
      EXPECT_EQ(s.port, 53);
    }
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(config.timeout, std::chrono::seconds(c.timeoutSeconds));
    EXPECT_EQ(config.attempts, c.attempts);
  }
}

TEST(StubResolverHosts, FindsNamesAndAliasesIgnoringCase) {
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "::1 localhost ip6-localhost\n"
      "198.19.1.1\tspeed.lab.test speed # the edge\n"
      "2001:2::1 Speed.Lab.Test\n"
      "198.19.1.1 speed.lab.test\n"
      "not-an-address speed.lab.test\n"
      "198.19.9.9\n"
      "# 198.19.7.7 speed.lab.test\n";
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"speed.lab.test", {"198.19.1.1", "2001:2::1"}},
      {"SPEED.lab.test.", {"198.19.1.1", "2001:2::1"}},
      {"speed", {"198.19.1.1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"ip6-localhost", {"::1"}},
      {"lab.test", {}},
      {"the", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(stub::hostsAddresses(hosts, c.name)), c.addresses);
  }
}

TEST(StubResolverLookup, HostsFileAnswersWithoutAskingTheServers) {
  UdpDnsPeer server(goodAnswer);
  std::string error;
  EXPECT_EQ(lookup(configFor({server.port()}), error, "198.19.5.5 speed.lab.test\n"),
            std::vector<std::string>{"198.19.5.5"});
  EXPECT_EQ(server.requests(), 0);
}

TEST(StubResolverLookup, TakesBothAddressFamiliesFromTheServer) {
  UdpDnsPeer server(goodAnswer);
  std::string error;
  EXPECT_EQ(lookup(configFor({server.port()}), error, "198.19.5.5 other.lab.test\n"),
            (std::vector<std::string>{"198.19.1.1", "2001:2::1"}))
      << error;
  EXPECT_EQ(server.requests(), 2);
}

TEST(StubResolverLookup, SkipsDatagramsThatDoNotAnswerTheQuestion) {
  UdpDnsPeer server([](const std::string& request) {
    std::string wrongId = reply(request, kAnswer, {kA});
    wrongId[1] = static_cast<char>(wrongId[1] ^ 0x5A);
    std::string notAReply = reply(request, 0x0100, {kA});
    std::string otherName = w::header(idOf(request), kAnswer, 1, 1) +
                            w::question(w::name("evil.lab.test"), typeOf(request)) +
                            w::record(w::name("evil.lab.test"), dns::kTypeA, std::string("\x0A\x00\x00\x01", 4));
    return std::vector<std::string>{wrongId, notAReply, otherName, "\x01", goodAnswer(request)[0]};
  });
  std::string error;
  EXPECT_EQ(lookup(configFor({server.port()}), error), (std::vector<std::string>{"198.19.1.1", "2001:2::1"})) << error;
}

TEST(StubResolverLookup, TruncatedReplyIsAskedAgainOverTcp) {
  quarlo::test::DnsPeer tcp([](const std::string& request) -> std::optional<std::string> {
    return reply(request, kAnswer, {typeOf(request) == dns::kTypeA ? kA : kAAAA});
  });
  UdpDnsPeer udp([](const std::string& request) { return std::vector<std::string>{reply(request, kAnswer | 0x0200)}; },
                 tcp.port());
  ASSERT_TRUE(udp.bound()) << "UDP port " << tcp.port() << " is taken";
  std::string error;
  EXPECT_EQ(lookup(configFor({udp.port()}), error), (std::vector<std::string>{"198.19.1.1", "2001:2::1"})) << error;
  EXPECT_EQ(tcp.requests().size(), 2u);
}

TEST(StubResolverLookup, FailingServerIsPassedOverForTheNext) {
  UdpDnsPeer failing([](const std::string& request) { return std::vector<std::string>{reply(request, 0x8182)}; });
  UdpDnsPeer good(goodAnswer);
  std::string error;
  EXPECT_EQ(lookup(configFor({failing.port(), good.port()}), error),
            (std::vector<std::string>{"198.19.1.1", "2001:2::1"}))
      << error;
  EXPECT_EQ(failing.requests(), 2);
}

TEST(StubResolverLookup, FailuresSayWhatHappened) {
  UdpDnsPeer nxdomain([](const std::string& request) { return std::vector<std::string>{reply(request, 0x8183)}; });
  UdpDnsPeer noAddress([](const std::string& request) { return std::vector<std::string>{reply(request, kAnswer)}; });
  UdpDnsPeer refusing([](const std::string& request) { return std::vector<std::string>{reply(request, 0x8185)}; });
  // Answers the question but the record is cut short: the decoder refuses it.
  UdpDnsPeer broken([](const std::string& request) {
    return std::vector<std::string>{reply(request, kAnswer, {kA.substr(0, kA.size() - 2)})};
  });
  UdpDnsPeer silent([](const std::string&) { return std::vector<std::string>{}; });
  struct Case {
    const char* what;
    std::uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"no such name", nxdomain.port(), "no such host"},
      {"a name without addresses", noAddress.port(), "no such host"},
      {"refused", refusing.port(), "dns: the name servers answered with code 5"},
      {"malformed", broken.port(), "dns: "},
      {"silent", silent.port(), "dns: no reply from the name servers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(lookup(configFor({c.port}, std::chrono::milliseconds(200), 2), error).empty());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Two families, two rounds of 200 ms at most each.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  }
}

}  // namespace
