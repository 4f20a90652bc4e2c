#include "quarlo/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "net/byte_budget.hpp"
#include "net/os.hpp"
#include "quarlo/download.hpp"
#include "quarlo/progress.hpp"
#include "quarlo/workers.hpp"

namespace quarlo::engine {

WaitGroup::WaitGroup(asio::any_io_executor executor, std::size_t count)
    : count_(count), wake_(std::move(executor), Clock::time_point::max()) {}

void WaitGroup::done() {
  if (count_ > 0 && --count_ == 0) wake_.cancel();
}

asio::awaitable<void> WaitGroup::wait() {
  while (count_ > 0) co_await wake_.async_wait(net::kTuple);
}

RunPlan planRun(RunConfig config, Targets targets, RunTexts texts, net::Console& console) {
  if (config.threads == 0) config.threads = workerThreads(std::getenv("QUARLO_THREADS"));
  // Most desktops start a program with room for 1,024 open files; -max probes need more.
  const std::uint64_t limit = net::raiseOpenFileLimit(descriptorsFor(config));
  if (limit < descriptorsOnOneLoop(config))
    console.line(texts.fewDescriptorsBefore + std::to_string(limit) + texts.fewDescriptorsAfter);
  return {std::move(config), std::move(targets), std::move(texts)};
}

std::vector<model::Result> resultsOf(std::vector<Passed> passed) {
  std::vector<model::Result> results;
  results.reserve(passed.size());
  for (auto& p : passed) results.push_back(std::move(p.result));
  return results;
}

namespace {

// The state a run shares with its tasks. It lives in the run's frame, which outlives them all.
struct Run {
  Run(asio::any_io_executor executor, std::size_t max, std::size_t candidates, std::size_t threads,
      net::Console& console, const RunTexts& texts, ProbeContext context)
      : executor(executor),
        context(std::move(context)),
        slots(executor, max),
        probes(executor, candidates),
        total(candidates),
        workers(threads, executor, kHandshakesPerLoop),
        console(console),
        texts(texts) {}

  // A task that failed in a way nobody foresaw says so, once per run, and its work is not lost.
  void reportUnexpected(const std::exception& e) {
    if (unexpectedSeen) return;
    unexpectedSeen = true;
    console.peerLine(texts.taskFailed, e.what());
  }
  // The connections the process could not open since the last report, told once per phase.
  void reportShortages() {
    const std::size_t shortages = context.dialer.descriptorShortages();
    if (shortages == shortagesReported) return;
    console.line(std::to_string(shortages - shortagesReported) + texts.descriptorShortage);
    shortagesReported = shortages;
  }

  asio::any_io_executor executor;  // the run's own loop: everything below is touched only there
  ProbeContext context;            // read-only while tasks run
  SlotPool slots;
  WaitGroup probes;
  std::size_t total;
  std::size_t completed = 0;
  ProgressDisplay* bar = nullptr;
  std::deque<Passed> results;  // room for every candidate: a probe never waits to hand in
  std::vector<Dropped> dropped;
  WorkerLoops workers;
  net::Console& console;
  const RunTexts& texts;  // the caller's frame outlives the run
  bool unexpectedSeen = false;
  std::size_t shortagesReported = 0;
  std::unique_ptr<net::ByteBudget> budget;  // what the downloads may still carry; none: no cap
};

asio::awaitable<void> probeTask(model::IpInfo candidate, Run& run) {
  // The bookkeeping runs on every way out, the way it is laid out here.
  struct Finish {
    Run& run;
    ~Finish() {
      run.slots.giveBack();
      run.probes.done();
      // This probe's own increment decides which probe completes the bar.
      if (++run.completed == run.total) run.bar->set(static_cast<std::int64_t>(run.total));
      else run.bar->increment();
    }
  } finish{run};
  try {
    const auto place = run.workers.next();
    auto probe = probeOutcome(candidate, run.context, place.handshakes);
    auto onWorker = asio::co_spawn(place.executor, std::move(probe), asio::use_awaitable);
    // Back on the run's loop: the outcome is handed in here, with the candidate it came from.
    auto outcome = co_await std::move(onWorker);
    if (outcome.result) run.results.push_back({std::move(candidate), std::move(*outcome.result), outcome.steps});
    else run.dropped.push_back({std::move(candidate), std::move(outcome)});
  } catch (const std::exception& e) {
    ProbeOutcome failed;
    failed.reason = drop::kError;
    run.dropped.push_back({std::move(candidate), std::move(failed)});
    run.reportUnexpected(e);
  }
}

struct Speed {
  Speed(asio::any_io_executor executor, std::size_t workers) : done(std::move(executor), workers) {}
  WaitGroup done;
  std::vector<Passed> list;
};

// `bar`: none when the phase draws no bar.
asio::awaitable<void> speedWorker(Run& run, Speed& speed, ProgressDisplay* bar, const std::string& target,
                                  const Dialer& dialer) {
  struct Finish {
    Run& run;
    Speed& speed;
    ~Finish() {
      run.slots.giveBack();
      speed.done.done();
    }
  } finish{run, speed};
  while (!run.results.empty()) {
    Passed passed = std::move(run.results.front());
    run.results.pop_front();
    model::Result& result = passed.result;
    try {
      const auto place = run.workers.next();
      auto download =
          measureDownload(result.Ip, result.Port, result.TLS, target, dialer, place.handshakes, run.budget.get());
      auto onWorker = asio::co_spawn(place.executor, std::move(download), asio::use_awaitable);
      passed.download = co_await std::move(onWorker);
      result.DownloadSpeed = passed.download->speed;
    } catch (const std::exception& e) {
      result.DownloadSpeed = 0;  // the row stays: a failed measurement is speed 0
      passed.download = DownloadOutcome{.failure = std::string(download_failure::kError)};
      run.reportUnexpected(e);
    }
    speed.list.push_back(std::move(passed));
    if (bar) bar->increment();
  }
}

// What every probe of the run reads. The interface is looked up once for the whole run: every
// probe and download starts from the same address.
ProbeContext probeContextOf(const RunPlan& plan, const LocationTable& table, ConnectObserver onConnected,
                            net::Console& console) {
  return {.targets = plan.targets,
          .table = &table,
          .onConnected = std::move(onConnected),
          .dialer = Dialer::forInterface(plan.config.iface, console),
          .rules = plan.config.rules,
          .pings = plan.config.pings};
}

// The download target asked for once through `through`: a line when its answer is no file, so a
// run whose speeds all come out 0 says why. A target that does not answer is left to the
// downloads to tell.
asio::awaitable<void> checkTarget(const Passed& through, const std::string& target, const Dialer& dialer,
                                  net::Console& console) {
  const model::Result& r = through.result;
  const auto answer = co_await askTarget(r.Ip, r.Port, r.TLS, target, dialer);
  if (!answer) co_return;
  if (auto problem = notAFile(*answer)) console.peerLine(msg::kTargetNotAFile, *problem);
}

asio::awaitable<RunReport> runWith(std::vector<model::IpInfo> candidates, RunPlan plan, const LocationTable& table,
                                   net::Console& console, ConnectObserver onConnected) {
  auto executor = co_await asio::this_coro::executor;
  const auto began = Clock::now();
  const RunConfig& config = plan.config;
  const RunTexts& texts = plan.texts;
  // The option parser refuses a -max below 1; a caller that still passes one gets one slot
  // rather than a pool nothing could ever enter. Where the process may not open the descriptors
  // -max probes need, fewer run at once: slower, but no address is lost for the machine's sake.
  const std::uint64_t wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(config.max, 1));
  const std::uint64_t affordable = descriptorBudget(config).probesWithin(net::openFileLimit());
  ProbeContext context = probeContextOf(plan, table, std::move(onConnected), console);
  Run run(executor, static_cast<std::size_t>(std::min(wanted, affordable)), candidates.size(), workerThreadsOf(config),
          console, texts, std::move(context));

  {
    ProgressDisplay bar(executor, console, texts.probeLabel, static_cast<std::int64_t>(candidates.size()));
    run.bar = &bar;
    const auto started = std::chrono::steady_clock::now();
    asio::steady_timer pace(executor);
    std::int64_t launched = 0;
    for (auto& candidate : candidates) {
      if (config.rate > 0) {
        pace.expires_at(started + std::chrono::nanoseconds(launched * 1'000'000'000 / config.rate));
        co_await pace.async_wait(net::kTuple);
      }
      ++launched;
      co_await run.slots.take();
      asio::co_spawn(executor, probeTask(std::move(candidate), run), asio::detached);
    }
    co_await run.probes.wait();
    bar.stop();
  }
  run.reportShortages();

  RunReport report;
  if (run.results.empty()) {
    if (!texts.noUsableAddress.empty()) console.line(texts.noUsableAddress);
    report.dropped = std::move(run.dropped);
    report.took = Clock::now() - began;
    co_return report;
  }

  // Before the phase's bar, so the line stands on its own.
  if (config.explain && config.speedtest > 0) {
    try {
      co_await checkTarget(run.results.front(), plan.targets.download, run.context.dialer, console);
    } catch (const std::exception& e) {
      run.reportUnexpected(e);
    }
  }
  const auto count = run.results.size();
  if (config.budget > 0 && config.speedtest > 0) {
    run.budget = std::make_unique<net::ByteBudget>(config.budget);
    console.line(std::string(msg::kBudgetBefore) + std::to_string(config.budget) + std::string(msg::kBudgetMiddle) +
                 std::to_string(count) + std::string(msg::kBudgetAfter));
  }
  std::optional<ProgressDisplay> bar;
  if (texts.speedLabel) bar.emplace(executor, console, *texts.speedLabel, static_cast<std::int64_t>(count));
  std::vector<Passed> list;
  if (const std::int64_t speedtest = config.speedtest; speedtest > 0) {
    // Workers past the number of results could only find the queue empty and end: starting
    // them would change nothing but the time a huge -speedtest takes to launch.
    const auto workers = static_cast<std::size_t>(std::min<std::int64_t>(speedtest, static_cast<std::int64_t>(count)));
    Speed speed(executor, workers);
    speed.list.reserve(count);
    for (std::size_t i = 0; i < workers; ++i) {
      // The same pool as the probes: never more than -max downloads at once.
      co_await run.slots.take();
      asio::co_spawn(executor,
                     speedWorker(run, speed, bar ? &*bar : nullptr, plan.targets.download, run.context.dialer),
                     asio::detached);
    }
    co_await speed.done.wait();
    list = std::move(speed.list);
    std::sort(list.begin(), list.end(),
              [](const Passed& a, const Passed& b) { return a.result.DownloadSpeed > b.result.DownloadSpeed; });
  } else {
    list.assign(std::make_move_iterator(run.results.begin()), std::make_move_iterator(run.results.end()));
    run.results.clear();
    std::sort(list.begin(), list.end(),
              [](const Passed& a, const Passed& b) { return a.result.TcpDuration < b.result.TcpDuration; });
  }
  if (bar) bar->stop();
  run.reportShortages();
  for (const auto& p : list)
    if (p.download) report.bytes += p.download->bytes;
  report.kept = std::move(list);
  report.dropped = std::move(run.dropped);
  report.took = Clock::now() - began;
  co_return report;
}

}  // namespace

asio::awaitable<RunReport> runCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                         const LocationTable& table, net::Console& console) {
  return runWith(std::move(candidates), std::move(plan), table, console, ConnectObserver{});
}

asio::awaitable<std::vector<Passed>> testCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                                    const LocationTable& table, net::Console& console,
                                                    ConnectObserver onConnected) {
  auto report = co_await runWith(std::move(candidates), std::move(plan), table, console, std::move(onConnected));
  co_return std::move(report.kept);
}

asio::awaitable<std::vector<Passed>> testCandidates(std::vector<model::IpInfo> candidates, RunPlan plan,
                                                    const LocationTable& table, net::Console& console) {
  return testCandidates(std::move(candidates), std::move(plan), table, console, ConnectObserver{});
}

}  // namespace quarlo::engine
