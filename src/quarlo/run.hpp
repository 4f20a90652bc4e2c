#pragma once
// A test run after its targets and location table are settled: the connectivity phase, the
// speed phase and the ranking. A run's bookkeeping (slot pool, wait groups, counters, progress,
// result list) lives on the caller's io_context and is only touched there; each probe and
// download runs on one of the run's worker loops (see workers.hpp) and hands its outcome back to
// the caller's loop.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/messages.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "quarlo/probe.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::engine {

// Counts tasks; wait() returns once done() was called as often as the count.
class WaitGroup {
 public:
  WaitGroup(asio::any_io_executor executor, std::size_t count);
  void done();
  asio::awaitable<void> wait();

 private:
  std::size_t count_;
  asio::steady_timer wake_;
};

// The hosts a run talks to through each address.
struct Targets {
  std::string download;   // host and path, no scheme
  std::string trace;      // host and optional path, no scheme
  std::string portcheck;  // the host of the source-port and WebSocket checks
};

// The words a run shows: the tool's own, unless its caller (the server's scan) has its own.
struct RunTexts {
  std::string probeLabel{msg::kProbeLabel};
  // The speed phase's bar; none: that phase draws no bar (a caller that never measures speed).
  std::optional<std::string> speedLabel{std::string(msg::kSpeedLabel)};
  std::string noUsableAddress{msg::kNoUsableAddress};        // empty: not said (the caller says it its way)
  std::string descriptorShortage{msg::kDescriptorShortage};  // after the count of connections
  std::string taskFailed{msg::kTaskFailed};                  // before what went wrong
};

// The connectivity phase, then the speed phase, then the ranking: Quarlo after its targets
// and location table are settled. Progress goes to `console`, in the words of `texts`.
asio::awaitable<std::vector<model::Result>> testCandidates(std::vector<model::IpInfo> candidates, RunConfig config,
                                                           Targets targets, const LocationTable& table,
                                                           net::Console& console, ConnectObserver onConnected,
                                                           RunTexts texts);
// The same in the tool's own words. Not a default argument of the coroutine: built with g++ 12,
// a defaulted RunTexts there was freed twice at the end of the run.
asio::awaitable<std::vector<model::Result>> testCandidates(std::vector<model::IpInfo> candidates, RunConfig config,
                                                           Targets targets, const LocationTable& table,
                                                           net::Console& console, ConnectObserver onConnected = {});

}  // namespace quarlo::engine
