// The race when the resolver is slow to answer one instance's name. Runs in a network and mount
// namespace of its own, where a resolver stand-in on 127.0.0.1:53 answers every name at once
// but never answers for names under "slow.".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "console.hpp"
#include "dns_wire.hpp"
#include "func/api_url.hpp"
#include "http_server.hpp"
#include "net/dns.hpp"
#include "net/resolve.hpp"
#include "run.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver on 127.0.0.1:53 that answers A questions with 127.0.0.1 and others with no
// records, and leaves every question about "slow.*" unanswered.
class ResolverStandIn {
 public:
  ResolverStandIn() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ready_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~ResolverStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto query = net::dns::decodeMessage(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!query || query->questions.size() != 1) continue;
      const auto& q = query->questions[0];
      if (q.name.starts_with("slow.")) continue;
      const bool a = q.type == net::dns::kTypeA;
      std::string reply = wire::header(query->id, 0x8180, 1, a ? 1 : 0) + wire::question(wire::name(q.name), q.type);
      if (a) reply += wire::record(wire::pointer(12), net::dns::kTypeA, std::string("\x7f\x00\x00\x01", 4));
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Bind-mounts a file with `content` over `target` for this mount namespace.
bool replaceFile(const std::string& target, const std::string& content) {
  const std::string path = std::filesystem::temp_directory_path() / ("quarlo-race-" + std::to_string(getpid()) + "-" +
                                                                     std::filesystem::path(target).filename().string());
  std::ofstream(path) << content;
  return mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool loopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Everything in a child of its own (namespaces and mounts must not outlive the test); the
// child ends with status 0 when every check held and says what failed otherwise.
void raceWithAStalledLookup() {
  const auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      std::exit(1);
    }
  };
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) std::exit(2);
  check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
  check(loopbackUp(), "loopback up");
  check(replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"), "resolv.conf");
  check(replaceFile("/etc/hosts", "127.0.0.1 localhost\n"), "hosts");
  if (std::filesystem::exists("/etc/nsswitch.conf"))
    check(replaceFile("/etc/nsswitch.conf", "hosts: files dns\n"), "nsswitch.conf");
  ResolverStandIn resolver;
  check(resolver.ready(), "resolver stand-in on port 53");
  TestHttpServer instance([](const TestRequest&) { return replyWith(200, "pong"); });

  // A lookup the resolver never answers is given up at its deadline.
  const auto start = Clock::now();
  const auto stalled = runAwaitable(net::resolveHost("slow.race.test", 80, start + 300ms));
  check(!stalled && Clock::now() - start < 1500ms, "a stalled lookup ends at its deadline");

  // The slow name first: the healthy instance's lookup must not wait behind it.
  const std::vector<func::Srv> list{{"slow.race.test", instance.port(), false},
                                    {"fast.race.test", instance.port(), false}};
  CapturedConsole out;
  // When the race decided; its probe of the slow instance runs on until that lookup's deadline.
  Clock::duration took{};
  const auto chosen = runAwaitable([&]() -> boost::asio::awaitable<func::RequestResult> {
    const auto raceStart = Clock::now();
    const auto result = co_await func::checkUrlWith(list, {.accept = 10s, .probe = 4s}, out.console);
    took = Clock::now() - raceStart;
    co_return result;
  }());
  check(chosen.URL == list[1], "the healthy instance is chosen");
  check(took < 1s, "the race decides in about one exchange's time");
  std::exit(0);
}

TEST(RaceLookup, AStalledLookupHoldsUpNoOtherInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and port 53";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raceWithAStalledLookup(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarlo::test
