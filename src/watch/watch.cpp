#include "watch/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "menu/dns_step.hpp"
#include "menu/gost_step.hpp"
#include "menu/outcome_file.hpp"
#include "menu/result_file.hpp"
#include "menu/sub_step.hpp"
#include "model/messages.hpp"
#include "net/asio.hpp"
#include "net/byte_budget.hpp"
#include "net/duration.hpp"
#include "quarlo/download.hpp"
#include "quarlo/probe.hpp"
#include "watch/history.hpp"
#include "watch/notify.hpp"
#include "watch/page.hpp"
#include "watch/selection.hpp"

namespace quarlo::watch {

namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;
using std::chrono::seconds;

// The subscription server forgets what is not renewed: the watch uploads at least this often.
constexpr auto kSubscriptionRenewal = std::chrono::hours(24);
// The check budget (-budget) is renewed this often.
constexpr auto kBudgetDay = std::chrono::hours(24);
// The changes the page lists.
constexpr std::size_t kChangesKept = 50;

std::string utcText(SystemTime t) {
  const auto unix = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  return net::formatRfc3339(net::timeFromUnix(unix));
}

// "2026-12-18 06:05:09", local time, for the journal's lines.
std::string localText(SystemTime t) {
  const std::time_t unix = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&unix, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "30s", "10m0s", "1h30m0s": whole seconds, as the project writes durations.
std::string durationText(Steady::duration d) {
  return net::formatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration_cast<seconds>(d)).count());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out.empty() ? "-" : out;
}

std::string speedText(double kib) { return menu::speedText(kib) + " MB/s"; }

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  Watcher(menu::RunSource source, const model::Options& o, net::Console& console)
      : source_(std::move(source)),
        o_(o),
        console_(console),
        speedMeasured_(o.speedtest > 0),
        every_(seconds(o.watchEvery)),
        full_(seconds(o.watchFullSeconds)),
        history_(historyFileName(source_.fileName)),
        pagePath_(watchPageFileName(source_.fileName)),
        dialer_(engine::Dialer::forInterface(o.iface, console)),
        rules_(engine::runConfig(o).rules) {}

  asio::awaitable<menu::Ending> run() {
    // Signals are taken from the start, so SIGTERM during the first ranking ends it with 0 too.
    const auto executor = co_await asio::this_coro::executor;
    wake_.emplace(executor);
    listenForSignals(executor);
    auto first = co_await source_.rank();
    if (!first) co_return menu::tellFailure(first.error(), console_);
    // A first run that kept nothing ends as it would without the watch.
    if (first->kept.empty()) co_return co_await menu::finishRun(*first, source_.fileName, o_, console_, source_.server);
    if (!writeFiles(*first)) co_return menu::Ending::Returned;
    if (Status loaded = history_.load(std::chrono::system_clock::now()); !loaded)
      console_.peerLine(msg::kWatchFileFailed, loaded.error());
    renewBudget();

    targets_ = first->targets;
    working_ = watchedSet(first->kept, o_);
    baselines_ = co_await checkAll(working_);
    record("ranking", working_, baselines_);
    co_await publish();
    event(std::string(msg::kWatchStarted) + joined(addressTexts(working_)) + " (-watch " + o_.watch + ")");
    writePage();

    nextCheck_ = Steady::now() + every_;
    nextFull_ = Steady::now() + full_;
    for (;;) {
      if (!rankNow_) {
        wake_->expires_at(std::min(nextCheck_, nextFull_));
        co_await wake_->async_wait(net::kTuple);
      }
      const auto now = Steady::now();
      if (rankNow_) {
        rankNow_ = false;
        const std::string reason = "SIGHUP";
        co_await fullRanking(reason);
      } else if (now >= nextFull_) {
        const std::string reason = "-watch-full " + o_.watchFull;
        co_await fullRanking(reason);
      } else if (now >= nextCheck_) {
        co_await checkRound();
      }
      if (o_.sub && Steady::now() - lastSubUpload_ >= kSubscriptionRenewal) co_await uploadSubscription();
    }
  }

 private:
  // SIGHUP ranks at once; SIGTERM and SIGINT end the process. Every file is written whole
  // between two steps of this loop, so ending here leaves none half written.
  void listenForSignals(asio::any_io_executor executor) {
    auto signals = std::make_shared<asio::signal_set>(executor, SIGHUP, SIGTERM, SIGINT);
    asio::co_spawn(
        executor,
        // It holds the watcher: a signal may come as long as the process lives.
        [self = shared_from_this(), this, signals]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, signal] = co_await signals->async_wait(net::kTuple);
            if (ec) co_return;
            if (signal == SIGHUP) {
              event(std::string(msg::kWatchHangup));
              rankNow_ = true;
              wake_->cancel();
              continue;
            }
            event(std::string(msg::kWatchSignal), true);
            console_.flush();
            std::fflush(stdout);
            std::_Exit(0);
          }
        },
        asio::detached);
  }

  // One event: the status line on a terminal (a lasting one there as a line of its own), else a
  // line with its time.
  void event(const std::string& text, bool lasting = false, std::string_view fromPeer = {}) {
    if (console_.terminal() && !lasting && fromPeer.empty()) {
      console_.write("\r\033[K" + localText(std::chrono::system_clock::now()) + " " + text);
      return;
    }
    const std::string line =
        (console_.terminal() ? "\r\033[K" : "") + localText(std::chrono::system_clock::now()) + " " + text;
    if (fromPeer.empty()) console_.line(line);
    else console_.peerLine(line, fromPeer);
  }

  void renewBudget() {
    if (o_.budgetBytes == 0) return;
    checkBudget_ = std::make_unique<net::ByteBudget>(o_.budgetBytes);
    budgetDay_ = Steady::now();
  }

  bool writeFiles(const engine::RunReport& report) {
    const menu::ResultFile file =
        menu::ResultFile::write(source_.fileName, menu::resultTable(engine::resultsOf(report.kept)), console_);
    if (o_.explain) menu::writeOutcome(report, source_.fileName, console_);
    return file.isOpen();
  }

  asio::awaitable<CheckResult> checkOne(const engine::Passed& watched) {
    CheckResult check;
    try {
      const engine::ProbeContext context{.targets = targets_, .dialer = dialer_, .rules = rules_};
      const auto probe = co_await engine::probeOutcome(watched.candidate, context, nullptr);
      if (!probe.result) {
        check.why = std::string(probe.reason);
        co_return check;
      }
      check.connectMs = probe.result->TcpDuration / 1'000'000;
      if (speedMeasured_) {
        const model::Result& r = watched.result;
        const auto sample = co_await engine::sampleDownload(r.Ip, r.Port, r.TLS, targets_.download, dialer_,
                                                            seconds(o_.watchSampleSeconds), checkBudget_.get());
        if (sample.failure == engine::download_failure::kBudget) {
          check.passed = check.budgetSpent = true;
          co_return check;
        }
        check.speed = sample.speed;
        if (!sample.failure.empty()) {
          check.why = sample.failure;
          co_return check;
        }
      }
      check.passed = true;
    } catch (const std::exception& e) {
      check.why = e.what();
    }
    co_return check;
  }

  // One after the other: samples taken at once would share the line and each measure less.
  asio::awaitable<std::vector<CheckResult>> checkAll(const std::vector<engine::Passed>& set) {
    if (checkBudget_ && Steady::now() - budgetDay_ >= kBudgetDay) renewBudget();
    std::vector<CheckResult> out;
    for (const auto& p : set) {
      CheckResult check = co_await checkOne(p);
      out.push_back(std::move(check));
    }
    co_return out;
  }

  void record(const std::string& kind, const std::vector<engine::Passed>& set, const std::vector<CheckResult>& checks) {
    const auto now = std::chrono::system_clock::now();
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < set.size(); ++i) {
      const CheckResult& c = checks[i];
      samples.push_back({now, c.passed ? kind : "failed", set[i].result.Ip, set[i].result.Port, c.connectMs,
                         c.budgetSpent ? std::nullopt : c.speed});
    }
    if (Status appended = history_.append(samples, now); !appended)
      console_.peerLine(msg::kWatchFileFailed, appended.error());
  }

  void writePage() {
    PageData page;
    page.now = std::chrono::system_clock::now();
    // "./result/AS0-0-0.csv" -> "AS0-0-0"
    std::string_view title = source_.fileName;
    title.remove_prefix(std::min(title.size(), title.rfind('/') + 1));
    if (title.ends_with(".csv")) title.remove_suffix(4);
    page.title = std::string(title);
    for (std::size_t i = 0; i < working_.size(); ++i) {
      const model::Result& r = working_[i].result;
      page.published.push_back({r.Ip, r.Port, r.TLS, baselines_[i].connectMs, baselines_[i].speed});
    }
    page.changes = changes_;
    page.history = &history_;
    if (Status written = writeWatchPage(pagePath_, page); !written)
      console_.peerLine(msg::kWatchFileFailed, written.error());
  }

  std::string describe(const engine::Passed& p, const CheckResult& c, const CheckResult& baseline) const {
    const std::string address = addressText(p.result.Ip, p.result.Port);
    if (!c.passed) return address + " (" + c.why + ")";
    if (speedMeasured_ && c.speed && baseline.speed)
      return address + " " + speedText(*c.speed) + " < " + std::to_string(o_.watchDrop) + "% * " +
             speedText(*baseline.speed);
    return address + " " + std::to_string(c.connectMs.value_or(0)) + " ms";
  }

  asio::awaitable<void> checkRound() {
    nextCheck_ = Steady::now() + every_;
    const auto checks = co_await checkAll(working_);
    record("check", working_, checks);
    std::vector<std::string> bad;
    bool failed = false;
    for (std::size_t i = 0; i < working_.size(); ++i) {
      if (!degraded(checks[i], baselines_[i], o_.watchDrop, speedMeasured_)) continue;
      bad.push_back(describe(working_[i], checks[i], baselines_[i]));
      failed = failed || !checks[i].passed;
    }
    if (bad.empty()) {
      event(std::string(msg::kWatchChecksOk) + std::to_string(working_.size()));
    } else {
      const std::string reason = joined(bad);
      event(std::string(failed ? msg::kWatchCheckFailed : msg::kWatchCheckSlow) + reason, true);
      if (Steady::now() >= rankNotBefore_) co_await fullRanking(reason);
    }
    writePage();
  }

  // Ranks again, for `reason`: a check, the schedule or SIGHUP.
  // (Every coroutine here is called with named values only: g++ 12 may free a temporary argument
  // of a co_await while the coroutine still uses it.)
  asio::awaitable<void> fullRanking(std::string reason) {
    event(std::string(msg::kWatchRanking) + reason, true);
    auto report = co_await source_.rank();
    const auto now = Steady::now();
    if (!report || report->kept.empty()) {
      if (report && o_.explain) menu::writeOutcome(*report, source_.fileName, console_);
      retryDelay_ = retryDelay_ == Steady::duration::zero() ? every_ : std::min(retryDelay_ * 2, full_);
      rankNotBefore_ = nextFull_ = now + retryDelay_;
      const std::string retry =
          std::string(msg::kWatchRetryBefore) + durationText(retryDelay_) + std::string(msg::kWatchRetryAfter);
      if (report) event(std::string(msg::kWatchRankFailed) + std::string(msg::kWatchNoneRanked) + retry, true);
      else event(std::string(msg::kWatchRankFailed) + report.error().line + retry, true, report.error().detail);
      if (!failingSince_) failingSince_ = now;
      // After a long time with nothing passing, once, loudly.
      if (!failingTold_ && now - *failingSince_ >= full_) {
        failingTold_ = true;
        const std::string told = std::string(msg::kWatchNothingLong) + durationText(now - *failingSince_);
        event(told, true);
        const auto published = addressTexts(working_);
        co_await notify("nothing-passes", published, published, told);
      }
      writePage();
      co_return;
    }
    retryDelay_ = Steady::duration::zero();
    failingSince_.reset();
    failingTold_ = false;
    rankNotBefore_ = now;
    nextFull_ = now + full_;
    nextCheck_ = now + every_;
    writeFiles(*report);
    targets_ = report->targets;

    std::vector<engine::Passed> next = watchedSet(report->kept, o_);
    const auto before = addressTexts(working_), after = addressTexts(next);
    // Both sets checked in one round, so the comparison is fair; an address in both is checked once.
    const auto workingChecks = co_await checkAll(working_);
    std::vector<CheckResult> nextChecks;
    for (const auto& p : next) {
      const auto at = std::find(before.begin(), before.end(), addressText(p.result.Ip, p.result.Port));
      if (at != before.end()) {
        nextChecks.push_back(workingChecks[static_cast<std::size_t>(at - before.begin())]);
        continue;
      }
      CheckResult check = co_await checkOne(p);
      nextChecks.push_back(std::move(check));
    }
    record("ranking", next, nextChecks);

    std::set<std::string> ranked;
    for (const auto& p : report->kept) ranked.insert(addressText(p.result.Ip, p.result.Port));
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < working_.size(); ++i)
      if (!ranked.count(before[i]) || degraded(workingChecks[i], baselines_[i], o_.watchDrop, speedMeasured_))
        failed.push_back(before[i]);

    if (std::set<std::string>(before.begin(), before.end()) == std::set<std::string>(after.begin(), after.end())) {
      working_ = std::move(next);
      baselines_ = std::move(nextChecks);
      event(std::string(msg::kWatchKept) + joined(after));
    } else if (!failed.empty()) {
      co_await replace(std::move(next), std::move(nextChecks), reason);
    } else if (betterBy(workingChecks, nextChecks, o_.watchMargin, speedMeasured_)) {
      const double was = setScore(workingChecks, speedMeasured_).value_or(0);
      const double will = setScore(nextChecks, speedMeasured_).value_or(0);
      std::string why = "+" + std::to_string(o_.watchMargin) + "%: ";
      if (speedMeasured_) why += speedText(was) + " -> " + speedText(will);
      else why += std::to_string(std::llround(was)) + " ms -> " + std::to_string(std::llround(will)) + " ms";
      co_await replace(std::move(next), std::move(nextChecks), std::move(why));
    } else {
      baselines_ = workingChecks;
      event(std::string(msg::kWatchKept) + joined(before));
    }
    writePage();
  }

  asio::awaitable<void> replace(std::vector<engine::Passed> next, std::vector<CheckResult> checks, std::string reason) {
    const auto before = addressTexts(working_);
    working_ = std::move(next);
    baselines_ = std::move(checks);
    const auto after = addressTexts(working_);
    event(std::string(msg::kWatchChanged) + joined(before) + " -> " + joined(after) + " (" + reason + ")", true);
    record("change", working_, baselines_);
    changes_.push_back({std::chrono::system_clock::now(), before, after, reason});
    if (changes_.size() > kChangesKept) changes_.erase(changes_.begin());
    co_await publish();
    co_await notify("change", before, after, reason);
  }

  // The working set to every publication the options name; a publication whose share of it is
  // empty is left as it is.
  asio::awaitable<void> publish() {
    const std::vector<model::Result> results = engine::resultsOf(working_);
    if (o_.gost) {
      gost::Client gost(o_.gostApi, console_);
      co_await menu::publishToGost(results, std::move(gost), o_.tlsport, o_.notlsport, menu::EmptyService::Keep);
    }
    if (!o_.dns.empty()) co_await menu::publishToDns(results, o_, console_);
    if (o_.sub) co_await uploadSubscription();
  }

  asio::awaitable<void> uploadSubscription() {
    lastSubUpload_ = Steady::now();
    const std::vector<model::Result> results = engine::resultsOf(working_);
    if (menu::subscriptionResults(results, o_.subLimit).empty()) {
      event(std::string(msg::kWatchSubNone), true);
      co_return;
    }
    const api::Client client = co_await source_.server();
    const auto link = co_await menu::publishSubscription(results, o_.subLimit, client);
    if (!link) co_return;
    if (subLink_ && *subLink_ != *link) {
      event(std::string(msg::kWatchSubLink), true, *link);
      const auto published = addressTexts(working_);
      co_await notify("subscription", published, published, *link);
    }
    subLink_ = *link;
  }

  asio::awaitable<void> notify(std::string_view kind, const std::vector<std::string>& before,
                               const std::vector<std::string>& after, const std::string& reason) {
    if (o_.notify.empty()) co_return;
    Notification n{utcText(std::chrono::system_clock::now()), std::string(kind), before, after, reason};
    co_await sendNotification(o_.notify, std::move(n), console_);
  }

  menu::RunSource source_;
  const model::Options& o_;
  net::Console& console_;
  const bool speedMeasured_;
  const Steady::duration every_, full_;
  History history_;
  const std::string pagePath_;
  const engine::Dialer dialer_;
  const engine::PassRules rules_;
  std::optional<net::Timer> wake_;
  bool rankNow_ = false;

  engine::Targets targets_;
  std::vector<engine::Passed> working_;
  std::vector<CheckResult> baselines_;  // one per working address
  std::vector<Change> changes_;

  Steady::time_point nextCheck_{}, nextFull_{}, rankNotBefore_{}, lastSubUpload_{}, budgetDay_{};
  Steady::duration retryDelay_{};
  std::optional<Steady::time_point> failingSince_;
  bool failingTold_ = false;
  std::unique_ptr<net::ByteBudget> checkBudget_;
  std::optional<std::string> subLink_;
};

}  // namespace

asio::awaitable<menu::Ending> Watch(menu::RunSource source, const model::Options& options, net::Console& console) {
  // Lives as long as the watch: the signal handler holds on to it until the process ends.
  auto watcher = std::make_shared<Watcher>(std::move(source), options, console);
  co_return co_await watcher->run();
}

}  // namespace quarlo::watch
