#include "tool/measure.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarlo::lab {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int connectLoad(const std::string& host, int port, double rate, double duration, double rttMs) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    std::fprintf(stderr, "connect-load: not an address: %s\n", host.c_str());
    return 2;
  }
  if (!(rate > 0 && rate <= 20000) || !(duration > 0 && duration <= 120)) {
    std::fprintf(stderr, "connect-load: the rate must be 1 to 20000 a second and the run 1 to 120 s\n");
    return 2;
  }

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, Clock::time_point> pending;
  std::vector<double> times;
  std::size_t failures = 0;
  const auto start = Clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = start;
  const auto stopStarting =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  const auto giveUp = stopStarting + std::chrono::seconds(3);  // connects still open then count as failed

  auto finish = [&](int fd, bool ok, Clock::time_point at) {
    auto it = pending.find(fd);
    if (it == pending.end()) return;
    if (ok) times.push_back(seconds(at - it->second) * 1000);
    else ++failures;
    pending.erase(it);
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
  };

  while (Clock::now() < giveUp && (Clock::now() < stopStarting || !pending.empty())) {
    auto now = Clock::now();
    while (now >= next && next < stopStarting) {
      const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++failures;
      } else {
        const auto began = Clock::now();
        const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen);
        if (rc == 0 || errno == EINPROGRESS) {
          pending[fd] = began;
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.fd = fd;
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        } else {
          ++failures;
          close(fd);
        }
      }
      next += interval;
    }
    // Sleep to the next connect with nanosecond precision: a timeout in whole milliseconds
    // would round the sub-millisecond gaps down to zero and spin a core the wire needs.
    const auto wait = next < stopStarting ? next - Clock::now() : std::chrono::milliseconds(50);
    const auto waitNs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    const timespec timeout{static_cast<time_t>(waitNs / 1000000000), static_cast<long>(waitNs % 1000000000)};
    epoll_event events[256];
    const int n = epoll_pwait2(ep, events, 256, &timeout, nullptr);
    const auto at = Clock::now();
    for (int i = 0; i < n; ++i) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(events[i].data.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      finish(events[i].data.fd, err == 0 && !(events[i].events & (EPOLLERR | EPOLLHUP)), at);
    }
  }
  failures += pending.size();
  for (auto& [fd, began] : pending) close(fd);
  close(ep);

  std::sort(times.begin(), times.end());
  const double took = seconds(Clock::now() - start);
  std::printf("connects %zu in %.1f s (%.0f a second), failed %zu\n", times.size(), took,
              static_cast<double>(times.size()) / duration, failures);
  std::printf("connect ms: p50 %.3f, p90 %.3f, p99 %.3f, p99.9 %.3f, max %.3f\n", percentile(times, 0.5),
              percentile(times, 0.9), percentile(times, 0.99), percentile(times, 0.999),
              times.empty() ? NAN : times.back());
  if (rttMs > 0)
    std::printf("beyond the %.1f ms round trip: p50 %.3f, p99 %.3f ms\n", rttMs, percentile(times, 0.5) - rttMs,
                percentile(times, 0.99) - rttMs);
  return 0;
}

int stampLines(char** command) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::perror("stamp: pipe");
    return 125;
  }
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    execvp(command[0], command);
    std::fprintf(stderr, "stamp: cannot run %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  close(pipeFds[1]);
  if (pid < 0) {
    std::perror("stamp: fork");
    return 125;
  }
  std::string pendingLine;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = seconds(Clock::now() - start);
    for (ssize_t i = 0; i < n; ++i) {
      // A progress display rewrites its line with carriage returns: each rewrite is a line here.
      if (buf[i] == '\n' || buf[i] == '\r') {
        if (!pendingLine.empty()) std::printf("%.6f %s\n", at, pendingLine.c_str());
        pendingLine.clear();
      } else {
        pendingLine += buf[i];
      }
    }
    std::fflush(stdout);
  }
  if (!pendingLine.empty()) std::printf("%.6f %s\n", seconds(Clock::now() - start), pendingLine.c_str());
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("# exit %d after %.3f s, peak memory %ld KiB\n", code, seconds(Clock::now() - start), usage.ru_maxrss);
  return code;
}

}  // namespace quarlo::lab
