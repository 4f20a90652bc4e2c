// Engine benchmark: the test engine against loopback fake edges that run in a process of their
// own, so that every figure below belongs to the engine alone. It prints figures; it judges
// nothing. Traffic stays on 127.0.0.0/8; every child process ends with this one.
//
//   engine_bench            all figures
//   engine_bench --quick    smaller runs, for a first look
#include <build_settings.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "edge_farm.hpp"
#include "fake_edge.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "net/tls.hpp"
#include "quarlo/download.hpp"
#include "quarlo/run.hpp"
#include "quarlo/workers.hpp"
#include "test_ca.hpp"

namespace {

using namespace quarlo;
using Clock = std::chrono::steady_clock;

const std::string kSpeedHost(settings::kSpeedtestHost);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "engine_bench: %s\n", why.c_str());
  std::exit(1);
}

// Edges per farm process: its listeners and its share of the connections stay well inside
// the usual descriptor limit, and the farm processes spread over the cores.
constexpr int kEdgesPerFarm = 2500;

// ---- measurements, each in a child process of its own ---------------------------------------

// Runs `measure` in a fresh child whose standard output goes nowhere; returns what it wrote.
template <class Figures, class Measure>
Figures inChild(Measure measure) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) die("pipe failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(pipeFds[0]);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
    Figures figures = measure();
    const bool written = write(pipeFds[1], &figures, sizeof figures) == sizeof figures;
    _exit(written ? 0 : 1);  // no exit handlers: they belong to the parent
  }
  close(pipeFds[1]);
  Figures figures{};
  const bool got = read(pipeFds[0], &figures, sizeof figures) == sizeof figures;
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got) die("a measurement did not finish");
  return figures;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct RunFigures {
  int candidates = 0, passed = 0, threads = 0;
  double farmCpuSeconds = 0;                       // the fake edges' processes over the run
  long fullHandshakes = 0, resumedHandshakes = 0;  // the engine's TLS client handshakes that completed
  double wallSeconds = 0, cpuSeconds = 0;
  long baselineKiB = 0, peakKiB = 0;
  // TcpDuration less the kernel's round-trip sample of the handshake, in microseconds.
  double spreadMedian = 0, spreadP90 = 0, spreadP99 = 0, spreadMax = 0;
  double kernelMedian = 0, tcpDurationMedian = 0;
};

// `threads` 0: the engine's default, one worker per hardware thread.
RunFigures measureRun(int candidates, int max, bool tls, const test::EdgeFarm& farm, std::size_t threads = 0) {
  std::vector<model::IpInfo> list;
  for (int i = 0; i < candidates; ++i) {
    model::IpInfo c;
    c.IP = test::EdgeFarm::address(i);
    c.Port = farm.port(i);
    c.Tls = tls;
    list.push_back(c);
  }
  engine::LocationTable table;
  table["HKG"] = engine::location{"HKG", 22.3, 113.9, "HK", "Asia Pacific", "Hong Kong"};
  std::vector<double> spread, kernel, measured;
  spread.reserve(static_cast<std::size_t>(candidates));
  std::mutex observed;  // connects are seen on every worker thread
  auto onConnected = [&](int socket, std::int64_t tcpDuration) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
    const double us = static_cast<double>(tcpDuration) / 1000.0;
    std::lock_guard lock(observed);
    spread.push_back(us - info.tcpi_rtt);
    kernel.push_back(info.tcpi_rtt);
    measured.push_back(us);
  };

  RunFigures f;
  f.candidates = candidates;
  f.baselineKiB = residentKiB();
  boost::asio::io_context io;
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  engine::RunConfig config;
  config.max = max;
  config.speedtest = 0;
  config.threads = threads;
  net::Console console(std::cout);
  engine::RunPlan plan = engine::planRun(config,
                                         {.download = kSpeedHost + "/__down?bytes=1",
                                          .trace = kSpeedHost,
                                          .portcheck = std::string(settings::kPortcheckHost)},
                                         {}, console);
  f.threads = static_cast<int>(engine::workerThreadsOf(plan.config));
  auto done =
      boost::asio::co_spawn(io, engine::testCandidates(std::move(list), std::move(plan), table, console, onConnected),
                            boost::asio::use_future);
  io.run();
  f.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.cpuSeconds = cpuSeconds() - cpuBefore;
  f.passed = static_cast<int>(done.get().size());
  SSL_CTX* tlsContext = net::clientTlsContext().native_handle();
  f.fullHandshakes = SSL_CTX_sess_connect_good(tlsContext) - SSL_CTX_sess_hits(tlsContext);
  f.resumedHandshakes = SSL_CTX_sess_hits(tlsContext);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  f.peakKiB = usage.ru_maxrss;
  f.spreadMedian = percentile(spread, 0.5);
  f.spreadP90 = percentile(spread, 0.9);
  f.spreadP99 = percentile(spread, 0.99);
  f.spreadMax = percentile(spread, 1.0);
  f.kernelMedian = percentile(kernel, 0.5);
  f.tcpDurationMedian = percentile(measured, 0.5);
  return f;
}

struct SpeedFigures {
  double kibPerSecond = 0;
};

// A run in a child of its own, with the fake edges' CPU time over it.
template <class Measure>
RunFigures measured(const test::EdgeFarm& farm, Measure measure) {
  const double farmBefore = farm.cpuSeconds();
  RunFigures figures = inChild<RunFigures>(measure);
  figures.farmCpuSeconds = farm.cpuSeconds() - farmBefore;
  return figures;
}

// ---- printing -----------------------------------------------------------------------------

void printRun(const char* title, const RunFigures& f, int max) {
  std::printf("%s: %d candidates at -max %d on %d worker thread%s, %d passed, %d working addresses dropped\n", title,
              f.candidates, max, f.threads, f.threads == 1 ? "" : "s", f.passed, f.candidates - f.passed);
  std::printf("  connectivity phase: %.2f s wall, %.1f us CPU per probe (engine process only)\n", f.wallSeconds,
              f.cpuSeconds / f.candidates * 1e6);
  // Both sides share the cores: no run can end before their CPU time, spread over every core.
  const double cores = static_cast<double>(std::thread::hardware_concurrency());
  std::printf(
      "  CPU: engine %.2f s, fake edges %.2f s; (engine + edges) / %.0f cores = %.2f s, %.0f%% of the wall time\n",
      f.cpuSeconds, f.farmCpuSeconds, cores, (f.cpuSeconds + f.farmCpuSeconds) / cores,
      100 * (f.cpuSeconds + f.farmCpuSeconds) / cores / f.wallSeconds);
  if (f.fullHandshakes + f.resumedHandshakes > 0)
    std::printf("  TLS handshakes per probe: %.2f full, %.2f resumed\n",
                static_cast<double>(f.fullHandshakes) / f.candidates,
                static_cast<double>(f.resumedHandshakes) / f.candidates);
  std::printf("  resident memory: %.1f MiB before the run, %.1f MiB at the peak (%.1f KiB per concurrent probe)\n",
              f.baselineKiB / 1024.0, f.peakKiB / 1024.0, static_cast<double>(f.peakKiB - f.baselineKiB) / max);
  std::printf("  TcpDuration median %.0f us; kernel handshake RTT (TCP_INFO) median %.0f us\n", f.tcpDurationMedian,
              f.kernelMedian);
  std::printf(
      "  TcpDuration - kernel RTT (0 where the kernel's handshake time was taken): median %.0f us, p90 %.0f us, p99 "
      "%.0f us, max %.0f us\n",
      f.spreadMedian, f.spreadP90, f.spreadP99, f.spreadMax);
}

// curl's rate on the same pinned URL, in KiB/s; a negative value when curl cannot run.
double curlKibPerSecond(const std::string& url, const std::string& pinTo, std::uint16_t port) {
  const bool tls = url.starts_with("https://");
  const std::string command = "CURL_CA_BUNDLE='" + test::TestCa::instance().certFile() +
                              "' curl -s -o /dev/null --max-time 5 --connect-to " + kSpeedHost + ":" +
                              (tls ? "443" : "80") + ":" + pinTo + ":" + std::to_string(port) +
                              " -A Mozilla/5.0 -w '%{size_download} %{time_total}' '" + url + "' 2>/dev/null";
  FILE* curl = popen(command.c_str(), "r");
  if (!curl) return -1;
  double bytes = 0, seconds = 0;
  const int got = std::fscanf(curl, "%lf %lf", &bytes, &seconds);
  pclose(curl);
  if (got != 2 || seconds <= 0) return -1;
  return bytes / seconds / 1024.0;
}

void benchDownload(bool tls) {
  test::EdgeFarm farm(1, tls, kEdgesPerFarm);
  const std::uint16_t port = farm.port(0);
  const std::string edge = test::EdgeFarm::address(0);
  const std::string target = kSpeedHost + "/__down?bytes=1000000000000";
  const auto engineRate = inChild<SpeedFigures>([&] {
    boost::asio::io_context io;
    auto speed = boost::asio::co_spawn(io, engine::getDownloadSpeed(edge, port, tls, target, {}, nullptr),
                                       boost::asio::use_future);
    io.run();
    return SpeedFigures{speed.get()};
  });
  const double curlRate = curlKibPerSecond(std::string(tls ? "https://" : "http://") + target, edge, port);
  std::printf("download, one measurement over %s (cut at 5 s): engine %.0f MiB/s", tls ? "TLS" : "plain HTTP",
              engineRate.kibPerSecond / 1024.0);
  if (curlRate > 0)
    std::printf(", curl on the same pinned URL %.0f MiB/s, ratio engine/curl %.2f\n", curlRate / 1024.0,
                engineRate.kibPerSecond / curlRate);
  else std::printf(", curl not available\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // 5,000 connections at once need more descriptors than usual; raise the limit where allowed.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = 65536;
  if (files.rlim_cur < wanted) {
    rlimit raised{wanted, std::max(files.rlim_max, wanted)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised = {files.rlim_max, files.rlim_max};
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  getrlimit(RLIMIT_NOFILE, &files);

  test::TestCa::instance().install();

  const int small = quick ? 500 : 2000, smallMax = quick ? 125 : 500;
  int large = quick ? 4000 : 20000, largeMax = quick ? 1000 : 5000;
  // The engine holds a descriptor per running probe, and a farm its listeners and its share.
  if (static_cast<rlim_t>(2 * largeMax + 256) > files.rlim_cur ||
      static_cast<rlim_t>(kEdgesPerFarm + largeMax + 256) > files.rlim_cur) {
    largeMax = static_cast<int>(files.rlim_cur / 4);
    std::printf("(descriptor limit %llu: the large run uses -max %d)\n",
                static_cast<unsigned long long>(files.rlim_cur), largeMax);
  }

  {
    const test::EdgeFarm farm(small, false, kEdgesPerFarm);
    const auto figures = measured(farm, [&] { return measureRun(small, smallMax, false, farm); });
    printRun("connectivity over plain HTTP", figures, smallMax);
  }
  {
    // The threads dimension: one worker, two, and one per hardware thread (the default).
    const test::EdgeFarm farm(small, true, kEdgesPerFarm);
    std::set<std::size_t> dimension{1, 2, engine::defaultWorkerThreads()};
    double oneThreadWall = 0;
    for (const std::size_t threads : dimension) {
      const auto figures = measured(farm, [&] { return measureRun(small, smallMax, true, farm, threads); });
      printRun("connectivity over TLS", figures, smallMax);
      if (threads == 1) oneThreadWall = figures.wallSeconds;
      else if (oneThreadWall > 0)
        std::printf("  wall time against one worker thread: %.2f\n", figures.wallSeconds / oneThreadWall);
    }
    // Every probe at once: the most handshakes the engine ever has in flight, where a busy
    // thread's queueing would show as working addresses dropped.
    for (const std::size_t threads : dimension) {
      const auto figures = measured(farm, [&] { return measureRun(small, small, true, farm, threads); });
      printRun("saturation over TLS", figures, small);
    }
  }
  {
    const test::EdgeFarm farm(large, false, kEdgesPerFarm);
    const auto figures = measured(farm, [&] { return measureRun(large, largeMax, false, farm); });
    printRun("large run over plain HTTP", figures, largeMax);
  }
  benchDownload(false);
  benchDownload(true);
  return 0;
}
