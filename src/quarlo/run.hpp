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

// The words a run shows: the tool's own, unless its caller (the server's scan) has its own.
struct RunTexts {
  std::string probeLabel{msg::kProbeLabel};
  // The speed phase's bar; none: that phase draws no bar (a caller that never measures speed).
  std::optional<std::string> speedLabel{std::string(msg::kSpeedLabel)};
  std::string noUsableAddress{msg::kNoUsableAddress};        // empty: not said (the caller says it its way)
  std::string descriptorShortage{msg::kDescriptorShortage};  // after the count of connections
  std::string taskFailed{msg::kTaskFailed};                  // before what went wrong
  // Around the open-file limit, when it keeps the run from holding -max probes at once.
  std::string fewDescriptorsBefore{msg::kFewDescriptorsBefore};
  std::string fewDescriptorsAfter{msg::kFewDescriptorsAfter};
};

// A run as the tool and the server's scan both set it up, through planRun.
struct RunPlan {
  RunConfig config{};
  Targets targets{};
  RunTexts texts{};
};

// Sets a run up: the worker threads QUARLO_THREADS asks for, unless `config` names a count; then
// the soft open-file limit raised toward what -max probes on those threads need. Where the hard
// limit keeps it below what they need on one loop, the run will hold fewer probes at once, and one
// line in the words of `texts` says so on `console`.
RunPlan planRun(RunConfig config, Targets targets, RunTexts texts, net::Console& console);

// An address that passed: its Result, and the candidate it came from, whose own fields (the AS
// number, the stored data centre) the Result does not carry.
struct Passed {
  model::IpInfo candidate;
  model::Result result;
  ProbeSteps steps{};
  std::optional<DownloadOutcome> download{};  // none: not measured
};

// An address that was dropped, and why.
struct Dropped {
  model::IpInfo candidate;
  ProbeOutcome outcome;
};

// A whole run: the addresses that passed, ranked, those dropped, what the downloads carried and
// how long it all took.
struct RunReport {
  std::vector<Passed> kept;
  std::vector<Dropped> dropped;
  std::uint64_t bytes = 0;
  Clock::duration took{};
};

// The Results alone, in the same order.
std::vector<model::Result> resultsOf(std::vector<Passed> passed);

// The run, told whole: what testCandidates does, with every candidate's outcome.
asio::awaitable<RunReport> runCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                         const LocationTable& table, net::Console& console);

// The connectivity phase, then the speed phase, then the ranking: Quarlo after its targets
// and location table are settled. Progress goes to `console`, in the words of the plan's texts.
// Where the open-file limit in force affords fewer than -max probes at once, fewer run.
asio::awaitable<std::vector<Passed>> testCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                                    const LocationTable& table, net::Console& console,
                                                    ConnectObserver onConnected);
// The same without an observer. Not a default argument of the coroutine: built with g++ 12, a
// defaulted argument there was freed twice at the end of the run.
asio::awaitable<std::vector<Passed>> testCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                                    const LocationTable& table, net::Console& console);

}  // namespace quarlo::engine
