// The watch's history: its file, read back and pruned, and the hourly sums kept in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/messages.hpp"
#include "watch/history.hpp"

using namespace quarlo;
using namespace quarlo::watch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// 2026-12-01T00:00:00Z, the start of an hour.
const SystemTime kT0 = SystemTime(std::chrono::seconds(1796083200));
constexpr std::string_view kBom = "\xEF\xBB\xBF";

Sample sample(SystemTime time, std::string ip, std::optional<std::int64_t> connect,
              std::optional<double> speed = std::nullopt, std::string event = "check") {
  return Sample{time, std::move(event), std::move(ip), 443, connect, speed};
}

class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarlo-watch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "AS0-0-0.watch.csv").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  void write(std::string_view content) const { std::ofstream(path_, std::ios::binary) << content; }
  static std::string header() { return std::string(kBom) + std::string(kHistoryHeader) + "\n"; }

  fs::path dir_;
  std::string path_;
};

TEST_F(HistoryFile, AppendedSamplesReadBackIntoTheSameHourlySums) {
  History written(path_);
  ASSERT_TRUE(written.load(kT0 + 3h));  // no file yet: an empty history, and no file made
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(written.edgeCount(), 0u);
  const std::string hostile = "a,\"b\"";  // a text the CSV must quote
  ASSERT_TRUE(
      written.append({sample(kT0 + 10min, "198.19.1.1", 30, 2048), sample(kT0 + 10min, hostile, 50)}, kT0 + 3h));
  ASSERT_TRUE(written.append(
      {sample(kT0 + 50min, "198.19.1.1", 40, 1536),
       sample(kT0 + 70min, "198.19.1.1", std::nullopt, std::nullopt, "failed"), sample(kT0 + 80min, "198.19.1.1", 20)},
      kT0 + 3h));
  EXPECT_EQ(read(), header() +
                        "2026-12-01T00:10:00Z,check,198.19.1.1,443,30,2.00\n"
                        "2026-12-01T00:10:00Z,check,\"a,\"\"b\"\"\",443,50,\n"
                        "2026-12-01T00:50:00Z,check,198.19.1.1,443,40,1.50\n"
                        "2026-12-01T01:10:00Z,failed,198.19.1.1,443,,\n"
                        "2026-12-01T01:20:00Z,check,198.19.1.1,443,20,\n");

  History reread(path_);
  ASSERT_TRUE(reread.load(kT0 + 3h));
  for (const History* h : {&written, &reread}) {
    ASSERT_EQ(h->edgeCount(), 2u);
    const HourlyBuckets* edge = h->buckets({"198.19.1.1", 443});
    ASSERT_NE(edge, nullptr);
    ASSERT_EQ(edge->size(), 2u);
    const Bucket& first = edge->at(hourOf(kT0));
    EXPECT_EQ(first.connectCount, 2);
    EXPECT_DOUBLE_EQ(first.connectMsSum, 70);
    EXPECT_EQ(first.speedCount, 2);
    EXPECT_DOUBLE_EQ(*first.meanSpeedKiBs(), 1792);
    // The failed check is in the file but measured nothing.
    const Bucket& second = edge->at(hourOf(kT0 + 1h));
    EXPECT_EQ(second.connectCount, 1);
    EXPECT_EQ(second.speedCount, 0);
    EXPECT_FALSE(second.meanSpeedKiBs());
    const HourlyBuckets* quoted = h->buckets({hostile, 443});
    ASSERT_NE(quoted, nullptr);
    EXPECT_DOUBLE_EQ(*quoted->at(hourOf(kT0)).meanConnectMs(), 50);
    EXPECT_EQ(h->buckets({"198.19.1.1", 80}), nullptr);
  }
}

TEST_F(HistoryFile, KeepsThirtyDaysInMemoryAndPrunesTheFileOncePerDay) {
  const SystemTime now = kT0 + 40 * 24h;
  const std::string expired = "2026-12-10T21:59:00Z,check,198.19.1.9,443,99,\n";  // more than 30 days before
  const std::string oldest = "2026-12-11T01:00:00Z,check,198.19.1.1,443,10,\n";   // 29 days 23 hours before
  const std::string recent = "2027-01-09T23:00:00Z,check,198.19.1.1,443,20,\n";
  write(header() + expired + oldest + recent);

  History h(path_);
  ASSERT_TRUE(h.load(now));
  EXPECT_EQ(read(), header() + oldest + recent);
  EXPECT_EQ(h.buckets({"198.19.1.9", 443}), nullptr);
  ASSERT_NE(h.buckets({"198.19.1.1", 443}), nullptr);
  EXPECT_EQ(h.buckets({"198.19.1.1", 443})->size(), 2u);

  // Two hours on, the oldest hour leaves memory at once; the file keeps it until a day has passed
  // since the last pruning.
  ASSERT_TRUE(h.append({sample(now + 2h, "198.19.1.1", 30)}, now + 2h));
  EXPECT_EQ(h.buckets({"198.19.1.1", 443})->size(), 2u);
  EXPECT_EQ(h.buckets({"198.19.1.1", 443})->count(hourOf(now - 29 * 24h - 23h)), 0u);
  EXPECT_NE(read().find(oldest), std::string::npos);

  ASSERT_TRUE(h.append({sample(now + 25h, "198.19.1.1", 40)}, now + 25h));
  EXPECT_EQ(read(), header() + recent + "2027-01-10T02:00:00Z,check,198.19.1.1,443,30,\n" +
                        "2027-01-11T01:00:00Z,check,198.19.1.1,443,40,\n");

  // Thirty days without a sample of an edge: it is gone from memory altogether.
  ASSERT_TRUE(h.append({}, now + 32 * 24h));
  EXPECT_EQ(h.edgeCount(), 0u);
}

TEST_F(HistoryFile, SkipsLinesThatAreNotSamplesAndRewritesTheFileWithoutThem) {
  const std::string good1 = "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,1.00\n";
  const std::string good2 = "2026-12-01T00:06:00Z,baseline,2001:2::1,8443,,\n";
  const std::string crlf = "2026-12-01T00:07:00Z,check,198.19.1.1,443,10,\r\n";
  const std::vector<std::string> bad = {
      "\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,30\n",         // a column short
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,1.00,x\n",  // one too many
      "yesterday,check,198.19.1.1,443,30,1.00\n",
      "2026-12-01T00:05:00Z,,198.19.1.1,443,30,1.00\n",
      "2026-12-01T00:05:00Z,check,,443,30,1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,70000,30,1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,-1,30,1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,-30,1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,3.5,1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,fast\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,-1.00\n",
      "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,inf\n",
      "2026-12-01T00:05:00Z,check,\"198.19.1.1,443,30,1.00\n",  // quote left open
      "2026-12-01T00:05:00Z,check,198.19.1.1,443," + std::string(5000, '9') + ",\n",
      std::string("\0\0\0\0\n", 5),
  };
  std::string content = header() + good1;
  for (const auto& line : bad) content += line;
  content += good2 + crlf + "2026-12-01T00:08:00Z,check,198.19.";  // torn by a crash
  write(content);

  History h(path_);
  ASSERT_TRUE(h.load(kT0 + 1h));
  EXPECT_EQ(read(), header() + good1 + good2 + crlf);
  const HourlyBuckets* v4 = h.buckets({"198.19.1.1", 443});
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->at(hourOf(kT0)).connectCount, 2);
  EXPECT_DOUBLE_EQ(v4->at(hourOf(kT0)).connectMsSum, 40);
  EXPECT_NE(h.buckets({"2001:2::1", 8443}), nullptr);
  EXPECT_EQ(h.edgeCount(), 2u);
}

TEST_F(HistoryFile, AnAppendAfterATornLineStartsOnALineOfItsOwn) {
  write(header() + "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,1.00\n2026-12-01T00:06:00Z,che");
  History h(path_);  // not loaded: the append alone must keep its line whole
  ASSERT_TRUE(h.append({sample(kT0 + 7min, "198.19.1.2", 25)}, kT0 + 1h));
  History reread(path_);
  ASSERT_TRUE(reread.load(kT0 + 1h));
  ASSERT_NE(reread.buckets({"198.19.1.2", 443}), nullptr);
  EXPECT_NE(reread.buckets({"198.19.1.1", 443}), nullptr);
  EXPECT_EQ(read(), header() + "2026-12-01T00:05:00Z,check,198.19.1.1,443,30,1.00\n" +
                        "2026-12-01T00:07:00Z,check,198.19.1.2,443,25,\n");
}

TEST_F(HistoryFile, LeavesAFileThatIsNotAHistoryAlone) {
  const std::string resultFile = std::string(kBom) + "IP地址,端口,回源端口,TLS,数据中心,地区,国家,城市,TCP延迟(ms)\n";
  write(resultFile);
  History h(path_);
  const Status loaded = h.load(kT0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), std::string(msg::kHistoryForeignBefore) + path_ + std::string(msg::kHistoryForeignAfter));
  const Status appended = h.append({sample(kT0, "198.19.1.1", 30)}, kT0 + 2 * kPruneEvery);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), loaded.error());
  EXPECT_EQ(read(), resultFile);
  // The watch still charts what it measured.
  EXPECT_NE(h.buckets({"198.19.1.1", 443}), nullptr);
}

TEST_F(HistoryFile, SaysWhyItCannotReadOrWriteAndKeepsTheSamples) {
  History inDirectory((dir_ / "missing" / "h.csv").string());
  const Status appended = inDirectory.append({sample(kT0, "198.19.1.1", 30)}, kT0);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), std::string(msg::kHistoryUnwritable) + "open " + (dir_ / "missing" / "h.csv").string() +
                                  ": No such file or directory");
  EXPECT_NE(inDirectory.buckets({"198.19.1.1", 443}), nullptr);

  History directory(dir_.string());
  const Status loaded = directory.load(kT0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), std::string(msg::kHistoryUnreadable) + dir_.string() + ": Is a directory");
}

TEST(HistoryHours, BucketsByTheLocalHourHoldingMostOfEachHour) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tz;
    std::chrono::hours utcHour;  // after kT0, a midnight in UTC
    int localHour;
  } cases[] = {
      {"UTC0", 0h, 0},         {"UTC0", 23h, 23},       {"<+08>-8", 0h, 8}, {"<+08>-8", 16h, 0},  // the next local day
      {"<-03>3", 1h, 22},      {"<+0530>-5:30", 2h, 8},  // 07:30-08:30: the middle is 08:00
      {"<+0545>-5:45", 2h, 8}, {"<-0930>9:30", 12h, 3},  // 02:30-03:30
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    History h("/nonexistent/never-written.csv");
    // Two days at that hour, and one sample an hour later that must land elsewhere.
    (void)h.append(
        {sample(kT0 + c.utcHour + 5min, "198.19.1.1", 10), sample(kT0 + 24h + c.utcHour + 55min, "198.19.1.1", 30),
         sample(kT0 + c.utcHour + 1h + 5min, "198.19.1.1", 1000)},
        kT0 + 48h);
    const auto day = h.byLocalHour({"198.19.1.1", 443});
    EXPECT_EQ(day[c.localHour].connectCount, 2) << c.tz << " " << c.utcHour.count();
    EXPECT_DOUBLE_EQ(day[c.localHour].meanConnectMs().value_or(-1), 20) << c.tz;
    EXPECT_EQ(day[(c.localHour + 1) % 24].connectCount, 1) << c.tz;
    EXPECT_EQ(h.byLocalHour({"198.19.1.2", 443})[c.localHour].connectCount, 0);
  }
  if (old) ::setenv("TZ", old->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(HistoryNames, FilesBesideTheResultFile) {
  EXPECT_EQ(historyFileName("./result/AS0-0-0.csv"), "./result/AS0-0-0.watch.csv");
  EXPECT_EQ(historyFileName("./result/list-stdin.csv"), "./result/list-stdin.watch.csv");
  EXPECT_EQ(historyFileName("./result/odd"), "./result/odd.watch.csv");
}

}  // namespace
