#include "watch/selection.hpp"

#include <algorithm>
#include <set>

#include "menu/dns_step.hpp"
#include "menu/gost_step.hpp"
#include "menu/sub_step.hpp"

namespace quarlo::watch {

namespace {

bool isV6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// The first `top` of each family among those `chosen` accepts, in ranking order.
template <typename Chosen>
void takeTop(const std::vector<engine::Passed>& ranked, std::int64_t top, Chosen chosen, std::set<std::size_t>& into) {
  std::int64_t v4 = 0, v6 = 0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (!chosen(ranked[i].result)) continue;
    std::int64_t& count = isV6(ranked[i].result.Ip) ? v6 : v4;
    if (count >= top) continue;
    ++count;
    into.insert(i);
  }
}

}  // namespace

std::vector<engine::Passed> watchedSet(const std::vector<engine::Passed>& ranked, const model::Options& o) {
  const std::int64_t top = o.watchTop;
  const bool speedMeasured = o.speedtest > 0;
  std::set<std::size_t> picked;
  bool anyPublication = false;
  if (o.gost) {
    // Two services, each its own publication: the TLS addresses and the others.
    anyPublication = true;
    for (const bool tls : {true, false}) {
      const auto forService = [tls](const model::Result& r) {
        return r.TLS == tls && r.DownloadSpeed >= menu::kGostMinSpeed;
      };
      takeTop(ranked, top, forService, picked);
    }
  }
  if (!o.dns.empty()) {
    anyPublication = true;
    std::vector<model::Result> results;
    for (const auto& p : ranked) results.push_back(p.result);
    const menu::DnsChoice choice =
        menu::dnsChoice(results, model::dnsRecordPort(o), speedMeasured, std::min(top, o.dnsTop));
    std::set<std::string> named(choice.v4.begin(), choice.v4.end());
    named.insert(choice.v6.begin(), choice.v6.end());
    const std::int64_t port = model::dnsRecordPort(o);
    takeTop(
        ranked, top, [&](const model::Result& r) { return r.Port == port && named.count(r.Ip) > 0; }, picked);
  }
  if (o.sub) {
    anyPublication = true;
    const double floor = static_cast<double>(o.subLimit);
    takeTop(
        ranked, top, [floor](const model::Result& r) { return r.DownloadSpeed >= floor; }, picked);
  }
  if (!anyPublication)
    takeTop(
        ranked, top, [](const model::Result&) { return true; }, picked);
  std::vector<engine::Passed> out;
  for (std::size_t i : picked) out.push_back(ranked[i]);
  return out;
}

std::string addressText(const std::string& ip, std::int64_t port) {
  return (isV6(ip) ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::vector<std::string> addressTexts(const std::vector<engine::Passed>& set) {
  std::vector<std::string> out;
  for (const auto& p : set) out.push_back(addressText(p.result.Ip, p.result.Port));
  return out;
}

bool degraded(const CheckResult& check, const CheckResult& baseline, std::int64_t dropPercent, bool speedMeasured) {
  if (check.budgetSpent) return false;
  if (!check.passed) return true;
  const double share = static_cast<double>(dropPercent) / 100.0;
  if (speedMeasured) return check.speed && baseline.speed && *check.speed < *baseline.speed * share;
  // Without speed, a connect time that grew past baseline / share is the same fall in quality.
  return dropPercent > 0 && check.connectMs && baseline.connectMs &&
         static_cast<double>(*check.connectMs) * share > static_cast<double>(*baseline.connectMs);
}

std::optional<double> setScore(const std::vector<CheckResult>& checks, bool speedMeasured) {
  std::vector<double> values;
  for (const auto& c : checks) {
    if (c.budgetSpent) continue;  // not measured
    // A failed sample is a speed of 0; a connect that failed has no time to rank by.
    if (speedMeasured) values.push_back(c.passed && c.speed ? *c.speed : 0.0);
    else if (c.passed && c.connectMs) values.push_back(static_cast<double>(*c.connectMs));
  }
  if (values.empty()) return std::nullopt;
  if (speedMeasured) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>((values.size() - 1) / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

bool betterBy(const std::vector<CheckResult>& working, const std::vector<CheckResult>& candidate,
              std::int64_t marginPercent, bool speedMeasured) {
  const auto now = setScore(working, speedMeasured), next = setScore(candidate, speedMeasured);
  if (!next) return false;
  if (!now) return true;  // nothing of the working set measured: the new one is better
  const double margin = static_cast<double>(marginPercent) / 100.0;
  if (speedMeasured) return *next >= *now * (1.0 + margin) && *next > *now;
  return *next <= *now * (1.0 - margin) && *next < *now;
}

}  // namespace quarlo::watch
