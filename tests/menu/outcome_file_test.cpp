// -explain's outcome file and counts, from a run's report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console.hpp"
#include "menu/outcome_file.hpp"
#include "net/json.hpp"

using namespace quarlo;
using namespace quarlo::menu;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

engine::Passed kept(std::string ip, std::int64_t tcp, std::optional<engine::DownloadOutcome> download) {
  engine::Passed p;
  p.candidate.IP = ip;
  p.candidate.Port = 443;
  p.candidate.Tls = true;
  p.result.Ip = std::move(ip);
  p.result.Port = 443;
  p.result.TLS = true;
  p.result.DataCenter = "HKG";
  p.result.SourcePort = 40000;
  p.result.TcpDuration = tcp;
  p.steps = {.connect = tcp, .tls = 2'000'000, .trace = 9'000'000};
  p.download = std::move(download);
  return p;
}

engine::Dropped dropped(std::string ip, std::string_view reason) {
  engine::Dropped d;
  d.candidate.IP = std::move(ip);
  d.candidate.Port = 80;
  d.outcome.reason = reason;
  d.outcome.steps.connect = 5'000'000;
  return d;
}

engine::RunReport sampleReport() {
  engine::RunReport report;
  report.kept.push_back(kept("198.19.1.2", 30'000'000, engine::DownloadOutcome{200, 1'048'576, 0.5, 2048, ""}));
  report.kept.push_back(kept("198.19.1.1", 20'000'000, engine::DownloadOutcome{403, 120, 0.01, 11.7, "status-403"}));
  report.kept.push_back(kept("198.19.1.5", 25'000'000, engine::DownloadOutcome{403, 0, 0.01, 0, "status-403"}));
  report.kept.front().steps.samples = {31'000'000, std::nullopt, 30'000'000};
  report.dropped.push_back(dropped("198.19.1.3", engine::drop::kTrace));
  report.dropped.push_back(dropped("198.19.1.4", engine::drop::kConnect));
  report.dropped.push_back(dropped("198.19.1.6", engine::drop::kTrace));
  report.bytes = 1'048'696;
  report.took = std::chrono::milliseconds(1500);
  return report;
}

TEST(OutcomeFileName, IsTheResultFilesWithJson) {
  EXPECT_EQ(outcomeFileName("./result/AS0-0-0.csv"), "./result/AS0-0-0.json");
  EXPECT_EQ(outcomeFileName("./result/list-stdin.csv"), "./result/list-stdin.json");
  EXPECT_EQ(outcomeFileName("./result/odd"), "./result/odd.json");
}

TEST(OutcomeJson, KeptInRankingOrderThenTheDroppedWithTheirReasons) {
  const auto parsed = net::json::parse(outcomeJson(sampleReport()));
  ASSERT_TRUE(parsed) << parsed.error();
  const bj::object& doc = parsed->as_object();
  EXPECT_EQ(doc.at("version").as_int64(), kOutcomeVersion);
  const bj::object& totals = doc.at("totals").as_object();
  EXPECT_EQ(totals.at("candidates").as_int64(), 6);
  EXPECT_EQ(totals.at("kept").as_int64(), 3);
  EXPECT_EQ(totals.at("bytes").as_int64(), 1'048'696);
  EXPECT_DOUBLE_EQ(totals.at("seconds").to_number<double>(), 1.5);

  const bj::array& all = doc.at("candidates").as_array();
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::string> order = {"198.19.1.2", "198.19.1.1", "198.19.1.5",
                                          "198.19.1.3", "198.19.1.4", "198.19.1.6"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bj::object& c = all[i].as_object();
    EXPECT_EQ(c.at("ip").as_string(), order[i]);
    EXPECT_EQ(c.at("kept").as_bool(), i < 3);
    EXPECT_EQ(c.contains("reason"), i >= 3) << "only a dropped address has a reason";
    EXPECT_EQ(c.at("download").is_null(), i >= 3);
  }
  const bj::object& first = all[0].as_object();
  EXPECT_EQ(first.at("tcp_duration_ns").as_int64(), 30'000'000);
  EXPECT_EQ(first.at("steps").at("tls_ns").as_int64(), 2'000'000);
  EXPECT_EQ(first.at("data_centre").as_string(), "HKG");
  EXPECT_EQ(first.at("source_port").as_int64(), 40000);
  EXPECT_EQ(first.at("download").at("bytes").as_int64(), 1'048'576);
  EXPECT_DOUBLE_EQ(first.at("download").at("speed_kb_s").to_number<double>(), 2048);
  EXPECT_FALSE(first.at("download").as_object().contains("failure"));
  EXPECT_EQ(all[1].at("download").at("failure").as_string(), "status-403");
  EXPECT_EQ(all[3].at("reason").as_string(), "trace");
  EXPECT_TRUE(all[3].at("steps").at("trace_ns").is_null()) << "a step not reached";
  // Every connect sample in the order taken, a lost one as null.
  const bj::array& samples = first.at("steps").at("connect_samples_ns").as_array();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].as_int64(), 31'000'000);
  EXPECT_TRUE(samples[1].is_null());
  EXPECT_EQ(samples[2].as_int64(), 30'000'000);
  EXPECT_TRUE(all[3].at("steps").at("connect_samples_ns").as_array().empty());
}

TEST(OutcomeCounts, OneLinePerWordThenTheBytes) {
  EXPECT_EQ(outcomeCounts(sampleReport()),
            (std::vector<std::string>{"丢弃原因 connect: 1", "丢弃原因 trace: 2", "下载失败原因 status-403: 2",
                                      "已下载字节数: 1048696"}));
  EXPECT_EQ(outcomeCounts({}), (std::vector<std::string>{"已下载字节数: 0"}));
}

class OutcomeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quarlo-outcome-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
  quarlo::test::CapturedConsole console_;
};

TEST_F(OutcomeOnDisk, WritesTheFileWholeThenTheCounts) {
  // A run that kept nothing has written no result file: the folder is made for the outcome.
  writeOutcome(sampleReport(), "./result/AS0-0-0.csv", console_.console);
  std::ifstream f("result/AS0-0-0.json", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(text, outcomeJson(sampleReport()));
  EXPECT_EQ(console_.take(),
            "丢弃原因 connect: 1\n丢弃原因 trace: 2\n下载失败原因 status-403: 2\n已下载字节数: 1048696\n");
}

TEST_F(OutcomeOnDisk, AFileThatCannotBeWrittenIsOneLineAndTheCountsFollow) {
  fs::create_directories("result/AS0-0-0.json");  // a folder where the file should go
  writeOutcome(sampleReport(), "./result/AS0-0-0.csv", console_.console);
  const std::string out = console_.take();
  const auto firstEnd = out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << out;
  EXPECT_NE(out.substr(0, firstEnd).find("./result/AS0-0-0.json: "), std::string::npos) << out;
  EXPECT_EQ(out.substr(firstEnd + 1),
            "丢弃原因 connect: 1\n丢弃原因 trace: 2\n下载失败原因 status-403: 2\n已下载字节数: 1048696\n");
  EXPECT_TRUE(fs::is_directory("result/AS0-0-0.json"));
}

}  // namespace
