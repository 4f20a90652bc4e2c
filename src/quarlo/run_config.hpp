#pragma once
// What a test run takes from the options, and the hosts it talks to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/var.hpp"

namespace quarlo::engine {

// The hosts a run talks to through each address. (Every member has an initialiser, so g++ 12
// takes a designated initialiser that leaves some out without a warning; the same below.)
struct Targets {
  std::string download{};   // host and path, no scheme
  std::string trace{};      // host and optional path, no scheme
  std::string portcheck{};  // the host of the source-port and WebSocket checks
};

// What decides, beyond working, whether a probed address passes. Every probe reads it as the
// run was given it.
struct PassRules {
  bool requireWebSocket = false;  // -ws: a failed WebSocket check drops the address
  // Only addresses whose trace names this data centre pass; empty: any. A run from a list (-f)
  // filters by -iata here, as the server's filter would have before the run.
  std::string dataCenter;
  // More than this share of lost connect-time samples, in %, drops the address; 100: never.
  std::int64_t maxLoss = 100;
};

struct RunConfig {
  std::int64_t max = 50;           // probes and downloads at once
  std::int64_t speedtest = 5;      // download workers; 0 skips the speed phase
  std::string url = "default";     // download target, or "default": ask the API server
  std::string tcpurl = "default";  // trace host, or "default": ask the API server
  std::string iface;               // -i: the interface connections start from
  // Worker threads for probes and downloads; 0: QUARLO_THREADS, else one per hardware thread.
  // The thread count changes how fast a run goes, never what it finds or prints.
  std::size_t threads = 0;
  PassRules rules;
  // Probes started per second at most, so a scan of many addresses stays polite; 0: no limit.
  std::int64_t rate = 0;
  // -explain: before the downloads, the target is asked for once and an answer that is no file
  // is told.
  bool explain = false;
  std::int64_t pings = 1;    // connect-time samples per address
  std::uint64_t budget = 0;  // bytes the downloads may carry in all; 0: no cap
};

// The options' part of the run.
RunConfig runConfig(const model::Options& options);

// A worker thread count from 1 to kMaxWorkerThreads as decimal text; 0 (the default: one per
// hardware thread) for no text or any other.
inline constexpr std::int64_t kMaxWorkerThreads = 1024;
std::size_t workerThreads(const char* setting);

// The worker threads a run uses: the configured number, or one per hardware thread.
std::size_t workerThreadsOf(const RunConfig& config);

}  // namespace quarlo::engine
