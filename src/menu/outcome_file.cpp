#include "menu/outcome_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "menu/result_file.hpp"
#include "model/messages.hpp"
#include "net/json.hpp"

namespace quarlo::menu {

namespace {

namespace json = net::json;

void optionalInteger(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& value) {
  w.key(key);
  if (value) w.integer(*value);
  else w.null();
}

void number(json::Writer& w, std::string_view key, double value) {
  w.key(key);
  if (!w.number(value)) w.null();
}

void address(json::Writer& w, const model::IpInfo& candidate, bool kept) {
  w.key("ip").string(candidate.IP).key("port").integer(candidate.Port).key("tls").boolean(candidate.Tls);
  w.key("kept").boolean(kept);
}

void steps(json::Writer& w, const engine::ProbeSteps& s) {
  w.key("steps").beginObject();
  optionalInteger(w, "connect_ns", s.connect);
  optionalInteger(w, "tls_ns", s.tls);
  optionalInteger(w, "trace_ns", s.trace);
  w.key("connect_samples_ns").beginArray();
  for (const auto& sample : s.samples) {
    if (sample) w.integer(*sample);
    else w.null();
  }
  w.endArray();
  w.endObject();
}

void download(json::Writer& w, const std::optional<engine::DownloadOutcome>& d) {
  w.key("download");
  if (!d) {
    w.null();
    return;
  }
  w.beginObject().key("status").integer(d->status).key("bytes").integer(static_cast<std::int64_t>(d->bytes));
  number(w, "seconds", d->seconds);
  number(w, "speed_kb_s", d->speed);
  if (!d->failure.empty()) w.key("failure").string(d->failure);
  w.endObject();
}

void kept(json::Writer& w, const engine::Passed& p) {
  w.beginObject();
  address(w, p.candidate, true);
  steps(w, p.steps);
  w.key("tcp_duration_ns").integer(p.result.TcpDuration);
  w.key("data_centre").string(p.result.DataCenter);
  w.key("source_port").integer(p.result.SourcePort);
  download(w, p.download);
  w.endObject();
}

void dropped(json::Writer& w, const engine::Dropped& d) {
  w.beginObject();
  address(w, d.candidate, false);
  w.key("reason").string(d.outcome.reason);
  steps(w, d.outcome.steps);
  w.key("data_centre").string(d.outcome.dataCenter);
  w.key("source_port").integer(d.outcome.sourcePort);
  w.key("download").null();
  w.endObject();
}

}  // namespace

std::string outcomeFileName(std::string_view resultFileName) {
  constexpr std::string_view kCsv = ".csv";
  std::string name(resultFileName);
  if (name.size() >= kCsv.size() && name.compare(name.size() - kCsv.size(), kCsv.size(), kCsv) == 0)
    name.resize(name.size() - kCsv.size());
  return name + ".json";
}

std::string outcomeJson(const engine::RunReport& report) {
  json::Writer w;
  w.beginObject().key("version").integer(kOutcomeVersion);
  w.key("totals").beginObject();
  w.key("candidates").integer(static_cast<std::int64_t>(report.kept.size() + report.dropped.size()));
  w.key("kept").integer(static_cast<std::int64_t>(report.kept.size()));
  w.key("bytes").integer(static_cast<std::int64_t>(report.bytes));
  number(w, "seconds", std::chrono::duration<double>(report.took).count());
  w.endObject();
  w.key("candidates").beginArray();
  for (const auto& p : report.kept) kept(w, p);
  for (const auto& d : report.dropped) dropped(w, d);
  w.endArray().endObject();
  return w.take() + "\n";
}

std::vector<std::string> outcomeCounts(const engine::RunReport& report) {
  std::map<std::string, std::size_t> drops, failures;
  for (const auto& d : report.dropped) ++drops[std::string(d.outcome.reason)];
  for (const auto& p : report.kept)
    if (p.download && !p.download->failure.empty()) ++failures[p.download->failure];
  std::vector<std::string> lines;
  for (const auto& [word, count] : drops)
    lines.push_back(std::string(msg::kDropCount) + word + ": " + std::to_string(count));
  for (const auto& [word, count] : failures)
    lines.push_back(std::string(msg::kDownloadFailureCount) + word + ": " + std::to_string(count));
  lines.push_back(std::string(msg::kBytesDownloaded) + std::to_string(report.bytes));
  return lines;
}

void writeOutcome(const engine::RunReport& report, std::string_view resultFileName, net::Console& console) {
  // The result file's own step says whether the directory was made; a run that kept nothing
  // writes no result file, and its outcome file still needs the directory.
  ::mkdir("./result", 0777);
  const std::string path = outcomeFileName(resultFileName);
  if (const int fd = replaceWhole(path, outcomeJson(report), console); fd >= 0) ::close(fd);
  for (const auto& line : outcomeCounts(report)) console.line(line);
}

}  // namespace quarlo::menu
