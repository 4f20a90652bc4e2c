#pragma once
// What a test run takes from the options, built once by the tool and handed down.
#include <cstddef>
#include <cstdint>
#include <string>

#include "model/var.hpp"

namespace quarlo::engine {

struct RunConfig {
  std::int64_t max = 50;           // probes and downloads at once
  std::int64_t speedtest = 5;      // download workers; 0 skips the speed phase
  std::string url = "default";     // download target, or "default": ask the API server
  std::string tcpurl = "default";  // trace host, or "default": ask the API server
  bool ws = false;                 // a failed WebSocket check drops the address
  std::string iface;               // -i: the interface connections start from
  std::size_t threads = 0;         // worker threads for probes and downloads; 0: one per hardware thread
  // Only addresses whose trace names this data centre pass; empty: any. A run from a list
  // (-f) filters by -iata here, as the server's filter would have before the run.
  std::string dataCenter;
  // Probes started per second at most, so a scan of many addresses stays polite; 0: no limit.
  std::int64_t rate = 0;
};

// The options' part of the run, and the worker threads QUARLO_THREADS asks for. The thread count
// changes how fast a run goes, never what it finds or prints.
RunConfig runConfig(const model::Options& options);

// A worker thread count from 1 to kMaxWorkerThreads as decimal text; 0 (the default: one per
// hardware thread) for no text or any other.
inline constexpr std::int64_t kMaxWorkerThreads = 1024;
std::size_t workerThreads(const char* setting);

// The worker threads a run uses: the configured number, or one per hardware thread.
std::size_t workerThreadsOf(const RunConfig& config);

}  // namespace quarlo::engine
