#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "console.hpp"
#include "file_size_limit.hpp"
#include "menu/filter.hpp"
#include "menu/result_file.hpp"

using namespace quarlo;
using namespace quarlo::menu;
namespace fs = std::filesystem;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "IP地址,端口,回源端口,TLS,数据中心,地区,国家,城市,TCP延迟(ms)";

model::Result result(std::string ip, std::int64_t port, bool tls, std::int64_t ns, double speed) {
  model::Result r;
  r.Ip = std::move(ip);
  r.Port = port;
  r.SourcePort = 8443;
  r.TLS = tls;
  r.DataCenter = "HKG";
  r.Region = "Asia Pacific";
  r.Country = "HK";
  r.City = "Hong Kong";
  r.TcpDuration = ns;
  r.DownloadSpeed = speed;
  return r;
}

TEST(ResultTable, WithoutSpeedNineColumns) {
  auto missing = result("2001:db8::1", 80, false, 999'999, 0);
  missing.SourcePort = 0;
  missing.DataCenter = "XYZ";
  missing.Region = missing.Country = missing.City = "";
  EXPECT_EQ(resultTable({result("104.16.1.1", 443, true, 1'500'000, 0), missing}),
            kBom + kHeader + "\n" +
                "104.16.1.1,443,8443,true,HKG,Asia Pacific,HK,Hong Kong,1\n"
                "2001:db8::1,80,0,false,XYZ,,,,0\n");
}

TEST(ResultTable, OneSpeedAboveZeroGivesEveryRowTheSpeedColumn) {
  EXPECT_EQ(
      resultTable({result("104.16.1.1", 443, true, 35'000'000, 2048), result("104.16.1.2", 443, true, 40'999'999, 0)}),
      kBom + kHeader + ",速度(MB/s)\n" +
          "104.16.1.1,443,8443,true,HKG,Asia Pacific,HK,Hong Kong,35,2.00\n"
          "104.16.1.2,443,8443,true,HKG,Asia Pacific,HK,Hong Kong,40,0.00\n");
}

TEST(ResultTable, EmptyListIsTheHeaderAlone) { EXPECT_EQ(resultTable({}), kBom + kHeader + "\n"); }

TEST(SpeedText, IsMegabytesCorrectlyRoundedToTwoDecimals) {
  struct Case {
    double kbps;
    const char* text;
  } cases[] = {
      {2048, "2.00"},
      {1536, "1.50"},
      {512, "0.50"},
      {0, "0.00"},
      {128, "0.12"},    // 0.125 exactly: the tie goes to the even digit
      {384, "0.38"},    // 0.375 exactly: to even, upwards this time
      {5.12, "0.01"},   // 0.005 is stored a hair above the half
      {15.36, "0.01"},  // 0.015 is stored a hair below the half
      {1024 * 1024, "1024.00"},
      {123456.789, "120.56"},
  };
  for (const auto& c : cases) EXPECT_EQ(speedText(c.kbps), c.text) << c.kbps;
}

TEST(ResultTable, ACityWithACommaStaysInItsColumn) {
  auto r = result("104.16.1.1", 443, true, 1'000'000, 0);
  r.DataCenter = "IAD";
  r.Region = "North America";
  r.Country = "US";
  r.City = "Washington, D.C.";
  EXPECT_EQ(resultTable({r}),
            kBom + kHeader + "\n" + "104.16.1.1,443,8443,true,IAD,North America,US,\"Washington, D.C.\",1\n");
}

// Each test runs in a fresh working directory of its own.
class ResultFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quarlo-menu-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::size_t openFiles() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  fs::path old_, dir_;
  mode_t oldMask_ = 0;
  quarlo::test::CapturedConsole console_;
};

TEST_F(ResultFileOnDisk, CreatesTheFolderAndWritesTheTable) {
  const std::string table = resultTable({result("104.16.1.1", 443, true, 1'500'000, 2048)});
  console_.take();
  const std::size_t before = openFiles();
  std::size_t during = 0;
  {
    const ResultFile file = ResultFile::write(resultFileName({64500, 443, "HKG"}), table, console_.console);
    EXPECT_TRUE(file.isOpen());
    during = openFiles();
  }
  const std::size_t after = openFiles();
  EXPECT_EQ(console_.take(), "成功创建./result文件夹\n");
  EXPECT_EQ(during, before + 1);  // held open for the publishing steps
  EXPECT_EQ(after, before);
  EXPECT_EQ(read("result/AS64500-443-HKG.csv"), table);
  EXPECT_EQ(fs::status("result").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status("result/AS64500-443-HKG.csv").permissions(), fs::perms(0644));
}

TEST_F(ResultFileOnDisk, ASecondRunReplacesALongerFileCompletely) {
  std::vector<model::Result> many;
  for (int i = 0; i < 500; ++i) many.push_back(result("104.16.0." + std::to_string(i), 443, true, 1'000'000, 4096));
  const std::string first = resultTable(many);
  ASSERT_GT(first.size(), 4096u * 5);  // several buffer loads
  { const ResultFile f = ResultFile::write("./result/AS0-0-0.csv", first, console_.console); }
  EXPECT_EQ(read("result/AS0-0-0.csv"), first);

  const std::string second = resultTable({result("104.16.9.9", 80, false, 2'000'000, 0)});
  console_.take();
  { const ResultFile f = ResultFile::write("./result/AS0-0-0.csv", second, console_.console); }
  EXPECT_EQ(console_.take(), "./result文件夹已存在\n");
  EXPECT_EQ(read("result/AS0-0-0.csv"), second);
}

TEST_F(ResultFileOnDisk, AResultPathThatIsAFileStopsTheOpen) {
  { std::ofstream("result") << "not a folder"; }
  console_.take();
  const ResultFile file = ResultFile::write("./result/AS0-0-0.csv", resultTable({}), console_.console);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(console_.take(), "./result文件夹已存在\nopen ./result/AS0-0-0.csv: Not a directory\n");
  EXPECT_EQ(read("result"), "not a folder");
}

TEST_F(ResultFileOnDisk, AFolderThatCannotBeCreatedIsReportedAndTheOpenFailsNext) {
  // A link to nowhere: the look-up finds nothing, yet the name is taken.
  fs::create_symlink("missing/folder", "result");
  console_.take();
  const ResultFile file = ResultFile::write("./result/AS0-0-0.csv", resultTable({}), console_.console);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(console_.take(),
            "创建文件夹失败: mkdir ./result: File exists\n"
            "open ./result/AS0-0-0.csv: No such file or directory\n");
}

TEST_F(ResultFileOnDisk, AWriteFailureIsReportedNotHiddenAndKeepsTheOldTable) {
  fs::create_directory("result");
  const std::string old = resultTable({result("104.16.9.9", 80, false, 2'000'000, 0)});
  { std::ofstream("result/AS0-0-0.csv") << old; }
  std::vector<model::Result> many;
  for (int i = 0; i < 200; ++i) many.push_back(result("104.16.0." + std::to_string(i), 443, true, 1'000'000, 4096));
  console_.take();
  {
    // The disk fills part-way through the new table.
    test::FileSizeLimit limit(4096);
    const ResultFile file = ResultFile::write("./result/AS0-0-0.csv", resultTable(many), console_.console);
    EXPECT_TRUE(file.isOpen()) << "the publishing steps still run";
  }
  EXPECT_EQ(console_.take(), "./result文件夹已存在\nwrite ./result/AS0-0-0.csv: File too large\n");
  EXPECT_EQ(read("result/AS0-0-0.csv"), old);
  EXPECT_EQ(fs::directory_iterator("result")->path().filename(), "AS0-0-0.csv");
  EXPECT_EQ(std::distance(fs::directory_iterator("result"), fs::directory_iterator()), 1) << "no scratch file stays";
}

TEST_F(ResultFileOnDisk, ALinkPlantedAtTheNameIsReplacedNotFollowed) {
  fs::create_directory("result");
  { std::ofstream("elsewhere") << "not yours"; }
  fs::create_symlink("../elsewhere", "result/AS0-0-0.csv");
  const std::string table = resultTable({result("104.16.1.1", 443, true, 1, 1)});
  { const ResultFile f = ResultFile::write("./result/AS0-0-0.csv", table, console_.console); }
  EXPECT_EQ(read("elsewhere"), "not yours");
  EXPECT_FALSE(fs::is_symlink("result/AS0-0-0.csv"));
  EXPECT_EQ(read("result/AS0-0-0.csv"), table);
}

TEST_F(ResultFileOnDisk, AScratchFileOfAnInterruptedRunIsRemovedByTheNext) {
  fs::create_directory("result");
  // A process that has ended: a child reaped before its scratch name is used.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string abandoned = "result/.AS0-0-0.csv." + std::to_string(gone) + ".0.tmp";
  // A writer in another PID namespace: its PID means nothing here, its lock does.
  const std::string live = "result/.AS0-0-0.csv." + std::to_string(gone) + ".99.tmp";
  const std::string other = "result/.AS1-0-0.csv." + std::to_string(gone) + ".0.tmp";
  for (const auto& name : {abandoned, live, other}) std::ofstream(name) << "partial";
  const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  { const ResultFile f = ResultFile::write("./result/AS0-0-0.csv", resultTable({}), console_.console); }
  ::close(writer);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(live)) << "a running writer's file is left alone";
  EXPECT_TRUE(fs::exists(other)) << "another table's scratch waits for its own next run";
  EXPECT_EQ(read("result/AS0-0-0.csv"), resultTable({}));
}

}  // namespace
