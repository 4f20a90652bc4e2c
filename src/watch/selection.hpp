#pragma once
// What the watch keeps an eye on, and how it judges a check and a new ranking. No I/O here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/var.hpp"
#include "quarlo/run.hpp"

namespace quarlo::watch {

// The addresses the publications take, watched: of what each publication's own rule chooses from
// the ranking (GOST: fast enough, for its TLS service and its other one; DNS: on its port, -dns-top; the subscription:
// at or above -sub-limit), only the top -watch-top per family, merged in ranking order. Without any publication, the
// ranking's own top per family.
std::vector<engine::Passed> watchedSet(const std::vector<engine::Passed>& ranked, const model::Options& options);

// "198.19.1.1:443", "[2001:2::1]:443".
std::string addressText(const std::string& ip, std::int64_t port);
std::vector<std::string> addressTexts(const std::vector<engine::Passed>& set);

// One check of a watched address: its probe, then (when speed is measured) a short download.
struct CheckResult {
  bool passed = false;  // the probe passed and, when speed is measured, the sample carried bytes
  std::optional<std::int64_t> connectMs{};
  std::optional<double> speed{};  // KB/s
  std::string why;                // when it failed: the drop reason or the download's failure
  bool budgetSpent = false;       // the day's check budget was spent: no sample, nothing judged
};

// Whether a check says the address has gone bad against its baseline: failed outright, or its
// sample below `dropPercent` % of the baseline's (with speed), or its connect time above
// 100 / `dropPercent` times the baseline's (without). A check without a sample is judged by what
// it has.
bool degraded(const CheckResult& check, const CheckResult& baseline, std::int64_t dropPercent, bool speedMeasured);

// The mean sample speed of a set (with speed) or its median connect time (without); none when
// no check of the set measured one.
std::optional<double> setScore(const std::vector<CheckResult>& checks, bool speedMeasured);

// Whether a new set, checked in the same round as the working one, is better by at least
// `marginPercent` %: a mean speed that much higher, or a median connect time that much lower.
bool betterBy(const std::vector<CheckResult>& working, const std::vector<CheckResult>& candidate,
              std::int64_t marginPercent, bool speedMeasured);

}  // namespace quarlo::watch
