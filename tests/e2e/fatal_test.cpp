// The dialogue's fatal paths through the real binary: each prints its message, waits 5 s and
// ends with status 1. Independent cases run side by side in one lab to share the wait.
#include <gtest/gtest.h>

#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

struct Fatal {
  std::string dir;
  std::string command;  // shell text, run in its own directory
  std::string message;  // the whole line the dialogue prints
};

TEST(Fatal, EachFatalConditionWaitsFiveSecondsAndEndsWithStatusOne) {
  REQUIRE_LAB();
  const std::vector<Fatal> cases = {
      {"unknown-iata", "quarlo -gui=false -iata ZZZ", "IATA不存在,输入错误,五秒后关闭"},
      {"unknown-asn", "quarlo -gui=false -asn 64500 -iata ZZZ", "ASN不存在,输入错误,五秒后关闭"},
      {"unknown-port", "quarlo -gui=false -port 9999", "端口不存在,输入错误,五秒后关闭"},
      {"empty-area", "quarlo -gui=false -asn 209242 -port 443 -iata HKG",
       "在 AS209242 Port:443 IATA:HKG 区域中无IP,五秒后程序退出"},
      {"bad-input", "printf 'abc 443 HKG\\n' | quarlo", "输入错误,五秒后关闭"},
      {"short-input", "printf '13335 443\\n' | quarlo", "输入错误,五秒后关闭"},
      {"all-invalid", "quarlo -gui=false -speedtest 0 -i v6only", "   所有IP均无效,五秒后关闭"},
  };
  std::string script;
  for (const auto& c : cases)
    script += "(mkdir " + c.dir + " && cd " + c.dir + " && s=$(date +%s%N) && { " + c.command +
              " > out.txt; echo $? $(( ($(date +%s%N) - s) / 1000000 )) > status; }) &\n";
  script += "wait\n";
  const auto run = runInLab("e2e-fatal", "e2e-basic", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string out = run.file(c.dir + "/out.txt");
    int status = -1;
    long ms = -1;
    std::istringstream(run.file(c.dir + "/status")) >> status >> ms;
    EXPECT_EQ(status, 1) << out;
    EXPECT_GE(ms, 5000) << "the fatal wait is 5 s";
    EXPECT_LT(ms, 5000 + 20000) << "nothing but the wait holds the process";
    bool whole = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) whole = whole || line == c.message;
    EXPECT_TRUE(whole) << "no line \"" << c.message << "\" in:\n" << out;
  }
  // Without an IPv4 address on the interface every probe says so, and nothing passes.
  const std::string invalid = run.file("all-invalid/out.txt");
  EXPECT_EQ(countLines(invalid, "无法获取网卡IP,无法测试TCP延迟"), run.edges.size()) << invalid;
  EXPECT_EQ(countLines(invalid, "没有可用IP"), 1u);
}

TEST(Fatal, NoServerAnywhereEndsAtTheFirstCatalogue) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-noapi", "e2e-noapi", {"quarlo", "-gui=false"});
  EXPECT_EQ(run.status, 1) << run.out << run.labLog;
  EXPECT_EQ(countLines(run.out, "无法获取解析，请检查网络连接"), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "当前版本为:V0.1.12,最新版本:VUnknown"), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "获取ASN信息失败,五秒后关闭"), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "错误信息: "), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "端口信息"), 0u) << "the later catalogues are not fetched";
}

}  // namespace
}  // namespace quarlo::e2e
