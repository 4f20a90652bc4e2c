#pragma once
// The watch's history: one CSV line per sample in a file beside the result file, and in memory
// only hourly sums per edge, so a watch that runs for months holds the same few kilobytes.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::watch {

using SystemTime = std::chrono::system_clock::time_point;

// How far back the history reaches, in the file and in memory.
inline constexpr std::chrono::hours kHistorySpan{24 * 30};
// The file is rewritten without its expired lines at most this often while the watch runs.
inline constexpr std::chrono::hours kPruneEvery{24};

// One line of the history. `event` is the watch's own word for what produced it ("check",
// "baseline", "ranking", "change", "failed", ...); a sample without a connect time or a speed
// (a failed check, a change) is kept in the file but adds nothing to the sums.
struct Sample {
  SystemTime time;
  std::string event;
  std::string ip;
  std::int64_t port = 0;
  std::optional<std::int64_t> connectMs;
  std::optional<double> speedKiBs;  // KB/s, 1 KB = 1024 bytes
};

// An edge as the history tells them apart.
struct EdgeKey {
  std::string ip;
  std::int64_t port = 0;
  friend auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
};

// The sums of the samples that fell into one hour (or, added up, into several).
struct Bucket {
  double connectMsSum = 0;
  std::int64_t connectCount = 0;
  double speedKiBsSum = 0;
  std::int64_t speedCount = 0;

  void add(const Sample& sample);
  void add(const Bucket& other);
  std::optional<double> meanConnectMs() const;
  std::optional<double> meanSpeedKiBs() const;
};

// Buckets keyed by the hour they cover: whole hours since the Unix epoch (UTC).
using HourlyBuckets = std::map<std::int64_t, Bucket>;

// The hour since the epoch that `time` falls in, and the first instant of such an hour.
std::int64_t hourOf(SystemTime time);
SystemTime hourStart(std::int64_t hour);

// The file's header (after a UTF-8 byte-order mark) and one sample as its line, "\n" included:
// time in ISO 8601 UTC to the second, the texts through csvField, the speed in MB/s with two
// decimals as in the result file, an absent value as an empty cell.
inline constexpr std::string_view kHistoryHeader = "时间,事件,IP地址,端口,TCP延迟(ms),速度(MB/s)";
std::string historyLine(const Sample& sample);
// The sample a line holds (without its "\n"), or nothing when the line is not one of ours.
std::optional<Sample> parseHistoryLine(std::string_view line);

// The history file named after the result file: "./result/AS0-0-0.csv" ->
// "./result/AS0-0-0.watch.csv".
std::string historyFileName(std::string_view resultFileName);

// The history of one watch: its file and the hourly buckets of the last kHistorySpan.
// Not thread-safe; the watch loop owns it.
class History {
 public:
  explicit History(std::string csvPath);

  // Reads the file (a missing one is an empty history) into the buckets, keeping the last
  // kHistorySpan, and rewrites it (scratch file and rename) when it held expired, malformed or
  // torn lines. A line that is not a sample is skipped, never fatal. A file whose first line is
  // not the history header is someone else's: it is left untouched, load() says so, and later
  // appends keep their samples in memory only and return the same error.
  Status load(SystemTime now);

  // Adds the samples to the buckets and appends them to the file in a single write (O_APPEND),
  // so the file holds whole lines whatever ends the process. A new file gets the header first.
  // Buckets older than kHistorySpan are dropped; the file's expired lines at most once per
  // kPruneEvery. The samples stay in the buckets when the file cannot be written.
  Status append(const std::vector<Sample>& samples, SystemTime now);

  const std::string& path() const { return path_; }

  // The buckets of one edge; nullptr when the history holds nothing of it.
  const HourlyBuckets* buckets(const EdgeKey& edge) const;
  // The number of edges with at least one bucket.
  std::size_t edgeCount() const { return buckets_.size(); }
  // One edge's buckets summed by the hour of day (0-23) in local time that each hour mostly
  // falls in, over the whole history: the typical day.
  std::array<Bucket, 24> byLocalHour(const EdgeKey& edge) const;

 private:
  void dropBucketsBefore(std::int64_t firstHour);
  Status rewriteKept(SystemTime now, bool fillBuckets);

  std::string path_;
  std::map<EdgeKey, HourlyBuckets> buckets_;
  SystemTime lastPruned_{};
  std::optional<std::string> foreign_;  // the error that keeps us off a file that is not ours
};

}  // namespace quarlo::watch
