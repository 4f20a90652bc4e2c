#include "watch/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "menu/result_file.hpp"
#include "model/csv.hpp"
#include "model/messages.hpp"
#include "net/number.hpp"
#include "net/os.hpp"
#include "net/time.hpp"

namespace quarlo::watch {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kColumns = 6;
// No line of ours comes near this; a longer one is garbage and is skipped without being held.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kReadChunk = 64 * 1024;

std::int64_t unixSeconds(SystemTime time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::int64_t> optionalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto value = net::parseInt64(text);
  return value ? std::optional(*value) : std::nullopt;
}

// Hands every line of `fd` to `onLine(line, whole)`, where `whole` says it ended in "\n" and was
// not cut at kMaxLine. Memory stays at one chunk and one line whatever the file holds.
template <class OnLine>
Expected<void, int> forEachLine(int fd, OnLine onLine) {
  std::string pending;
  bool overlong = false;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected<int>{errno};
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t end = data.find('\n');
      const std::string_view piece = data.substr(0, end);
      if (!overlong) pending.append(piece);
      if (pending.size() > kMaxLine) overlong = true, pending.clear();
      if (end == std::string_view::npos) break;
      onLine(std::string_view(pending), !overlong);
      pending.clear();
      overlong = false;
      data.remove_prefix(end + 1);
    }
  }
  if (!pending.empty() || overlong) onLine(std::string_view(pending), false);
  return {};
}

// What a pass over the file found besides the samples it handed on.
struct Scan {
  bool foreign = false;  // the first line is not our header: the file is not ours
  bool dropped = false;  // a line was expired, malformed, torn or too long, or the header torn
};

// Hands every whole sample line of `fd` from `firstHour` on to `onKept(line, sample)`.
template <class OnKept>
Expected<Scan, int> scanLines(int fd, std::int64_t firstHour, OnKept onKept) {
  Scan scan;
  bool first = true;
  const auto read = forEachLine(fd, [&](std::string_view line, bool whole) {
    if (std::exchange(first, false)) {
      if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
      scan.foreign = line != kHistoryHeader;
      scan.dropped = !whole;
      return;
    }
    if (scan.foreign) return;
    const auto sample = whole ? parseHistoryLine(line) : std::nullopt;
    if (sample && hourOf(sample->time) >= firstHour) onKept(line, *sample);
    else scan.dropped = true;
  });
  if (!read) return Unexpected<int>{read.error()};
  return scan;
}

}  // namespace

void Bucket::add(const Sample& sample) {
  if (sample.connectMs) connectMsSum += static_cast<double>(*sample.connectMs), ++connectCount;
  if (sample.speedKiBs) speedKiBsSum += *sample.speedKiBs, ++speedCount;
}

void Bucket::add(const Bucket& other) {
  connectMsSum += other.connectMsSum;
  connectCount += other.connectCount;
  speedKiBsSum += other.speedKiBsSum;
  speedCount += other.speedCount;
}

std::optional<double> Bucket::meanConnectMs() const {
  if (connectCount == 0) return std::nullopt;
  return connectMsSum / static_cast<double>(connectCount);
}

std::optional<double> Bucket::meanSpeedKiBs() const {
  if (speedCount == 0) return std::nullopt;
  return speedKiBsSum / static_cast<double>(speedCount);
}

std::int64_t hourOf(SystemTime time) {
  const std::int64_t seconds = unixSeconds(time);
  return seconds / 3600 - (seconds % 3600 < 0 ? 1 : 0);
}

SystemTime hourStart(std::int64_t hour) { return SystemTime(std::chrono::hours(hour)); }

std::string historyLine(const Sample& sample) {
  std::string line = net::formatRfc3339(net::timeFromUnix(unixSeconds(sample.time)));
  line +=
      ',' + model::csvField(sample.event) + ',' + model::csvField(sample.ip) + ',' + std::to_string(sample.port) + ',';
  if (sample.connectMs) line += std::to_string(*sample.connectMs);
  line += ',';
  if (sample.speedKiBs) line += menu::speedText(*sample.speedKiBs);
  return line + '\n';
}

std::optional<Sample> parseHistoryLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto cells = model::csvCells(line);
  if (!cells || cells->size() != kColumns) return std::nullopt;
  const auto& c = *cells;
  Sample s;
  const auto time = net::parseRfc3339(c[0]);
  const auto port = net::parseInt64(c[3]);
  if (!time || c[1].empty() || c[2].empty() || !port || *port < 0 || *port > 65535) return std::nullopt;
  s.time = SystemTime(std::chrono::seconds(time->unixSeconds));
  s.event = c[1];
  s.ip = c[2];
  s.port = *port;
  if (!c[4].empty()) {
    s.connectMs = optionalInt(c[4]);
    if (!s.connectMs || *s.connectMs < 0) return std::nullopt;
  }
  if (!c[5].empty()) {
    double mb = 0;
    const auto [end, ec] = std::from_chars(c[5].data(), c[5].data() + c[5].size(), mb, std::chars_format::fixed);
    if (ec != std::errc() || end != c[5].data() + c[5].size() || !std::isfinite(mb) || mb < 0) return std::nullopt;
    s.speedKiBs = mb * 1024;
  }
  return s;
}

std::string historyFileName(std::string_view resultFileName) {
  return menu::besideResultFile(resultFileName, ".watch.csv");
}

History::History(std::string csvPath) : path_(std::move(csvPath)) {}

Status History::load(SystemTime now) {
  buckets_.clear();
  foreign_.reset();
  lastPruned_ = now;
  return rewriteKept(now, true);
}

// Reads the file, keeping the samples of the last kHistorySpan (in the buckets too when asked),
// and when anything else was in it, reads it again into a scratch file that replaces it. Memory
// stays at a line and a block however large the file is.
Status History::rewriteKept(SystemTime now, bool fillBuckets) {
  net::removeAbandonedScratch(path_);
  Fd file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0 && errno == ENOENT) return {};
  const auto unreadable = [this](int error) {
    return fail(std::string(msg::kHistoryUnreadable) + path_ + ": " + net::errnoText(error));
  };
  if (file.fd < 0) return unreadable(errno);

  const std::int64_t firstHour = hourOf(now - kHistorySpan);
  const auto scanned = scanLines(file.fd, firstHour, [&](std::string_view, const Sample& sample) {
    if (fillBuckets) buckets_[{sample.ip, sample.port}][hourOf(sample.time)].add(sample);
  });
  if (!scanned) return unreadable(scanned.error());
  if (scanned->foreign) {
    foreign_ = std::string(msg::kHistoryForeignBefore) + path_ + std::string(msg::kHistoryForeignAfter);
    return fail(*foreign_);
  }
  if (!scanned->dropped) return {};

  std::optional<net::FileFailure> writeFailure;
  auto scratch = net::ReplacementFile::create(path_);
  if (!scratch) writeFailure = scratch.error();
  std::string block(kBom);
  block.append(kHistoryHeader).append("\n");
  const auto flush = [&] {
    if (!writeFailure)
      if (auto written = scratch->write(block); !written) writeFailure = written.error();
    block.clear();
  };
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return unreadable(errno);
  const auto copied = scanLines(file.fd, firstHour, [&](std::string_view line, const Sample&) {
    block.append(line).append("\n");
    if (block.size() >= kReadChunk) flush();
  });
  if (!copied) return unreadable(copied.error());
  flush();
  if (!writeFailure)
    if (auto committed = scratch->commit(); !committed) writeFailure = committed.error();
  if (writeFailure)
    return fail(std::string(msg::kHistoryUnwritable) + writeFailure->step + " " + path_ + ": " +
                net::errnoText(writeFailure->error));
  return {};
}

Status History::append(const std::vector<Sample>& samples, SystemTime now) {
  for (const auto& sample : samples) buckets_[{sample.ip, sample.port}][hourOf(sample.time)].add(sample);
  dropBucketsBefore(hourOf(now - kHistorySpan));
  if (foreign_) return fail(*foreign_);

  Status pruned;
  if (now - lastPruned_ >= kPruneEvery) {
    lastPruned_ = now;
    pruned = rewriteKept(now, false);
  }
  if (samples.empty()) return pruned;

  const auto unwritable = [this](std::string_view step, int error) {
    return fail(std::string(msg::kHistoryUnwritable) + std::string(step) + " " + path_ + ": " + net::errnoText(error));
  };
  Fd file{::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
  if (file.fd < 0) return unwritable("open", errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return unwritable("stat", errno);
  std::string text;
  if (st.st_size == 0) {
    text.append(kBom).append(kHistoryHeader).append("\n");
  } else {
    // A line torn by a crash of an earlier run gets its end here, so the new line stays whole.
    char last = '\n';
    if (::pread(file.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  for (const auto& sample : samples) text += historyLine(sample);
  if (auto written = net::writeAll(file.fd, text); !written) return unwritable("write", written.error());
  return pruned;
}

void History::dropBucketsBefore(std::int64_t firstHour) {
  for (auto edge = buckets_.begin(); edge != buckets_.end();) {
    auto& hours = edge->second;
    hours.erase(hours.begin(), hours.lower_bound(firstHour));
    edge = hours.empty() ? buckets_.erase(edge) : std::next(edge);
  }
}

const HourlyBuckets* History::buckets(const EdgeKey& edge) const {
  const auto found = buckets_.find(edge);
  return found == buckets_.end() ? nullptr : &found->second;
}

std::array<Bucket, 24> History::byLocalHour(const EdgeKey& edge) const {
  std::array<Bucket, 24> day{};
  const HourlyBuckets* hours = buckets(edge);
  if (hours == nullptr) return day;
  for (const auto& [hour, bucket] : *hours) {
    // The middle of the hour: where the zone is a half or three quarters off the hour, the
    // local hour that holds most of it.
    const std::time_t middle = static_cast<std::time_t>(hour * 3600 + 1800);
    std::tm local{};
    if (::localtime_r(&middle, &local) == nullptr) continue;
    day[static_cast<std::size_t>(local.tm_hour)].add(bucket);
  }
  return day;
}

}  // namespace quarlo::watch
