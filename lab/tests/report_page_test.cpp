// The report page away from the lab: a small truth and result file, gnuplot present, missing
// or stuck.
#include <gtest/gtest.h>

#include "tool/report_page.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quarlo::lab {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Four candidates in two data centres: three pass; the result keeps them and names one data
// centre with markup in it, as a hostile edge could.
Comparison smallComparison() {
  const fs::path dir = fs::path(testing::TempDir()) / "report-page";
  fs::create_directories(dir);
  std::ofstream(dir / "truth.json") << R"({"edges": [
    {"ip": "198.19.1.1", "port": 443, "colo": "HKG", "rtt_ms": 20, "bandwidth_mb_s": 8, "tls": true,
     "passes": true, "expected_source_port": 443, "faults": []},
    {"ip": "198.19.1.2", "port": 80, "colo": "NRT", "rtt_ms": 40, "bandwidth_mb_s": 12, "tls": false,
     "passes": true, "expected_source_port": 80, "faults": []},
    {"ip": "2001:2::1", "port": 443, "colo": "NRT", "rtt_ms": 30, "bandwidth_mb_s": 4, "tls": true,
     "passes": true, "expected_source_port": 0, "faults": ["portcheck_fail:3"]},
    {"ip": "198.19.1.4", "port": 443, "colo": "HKG", "rtt_ms": 30, "bandwidth_mb_s": 0, "tls": true,
     "passes": false, "expected_source_port": 0, "faults": ["blackhole"]}]})";
  std::ofstream(dir / "result.csv", std::ios::binary) << "\xEF\xBB\xBF"
                                                         "ip,port,source,tls,dc,region,country,city,tcp,speed\n"
                                                         "198.19.1.2,80,80,false,NRT,,,,40,11.50\n"
                                                         "198.19.1.1,443,443,true,<b>HKG</b>,,,,20,7.20\n"
                                                         "2001:2::1,443,0,true,NRT,,,,31,3.90\n";
  Comparison c;
  EXPECT_EQ(compare((dir / "truth.json").string(), (dir / "result.csv").string(), c), "");
  return c;
}

TEST(ReportPage, ChartsAreInlineAndEveryIdIsUniqueAndEveryReferenceFound) {
  const Comparison c = smallComparison();
  const std::string path = testing::TempDir() + "/report-page.html";
  const PageOutcome outcome = writeReportPage(c, path);
  ASSERT_TRUE(outcome.written);
  EXPECT_EQ(outcome.problem, "");
  const std::string page = slurp(path);
  EXPECT_NE(page.find("<figure id=\"chart-connect\">"), std::string::npos);
  EXPECT_NE(page.find("<figure id=\"chart-speed\">"), std::string::npos);
  EXPECT_EQ(page.find("<?xml"), std::string::npos);
  EXPECT_EQ(page.find("<b>HKG</b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;HKG&lt;/b&gt;"), std::string::npos);

  // Two charts from one gnuplot define the same ids: inside one page each must be its own.
  static const std::regex id(R"re(\bid=['"]([^'"]+)['"])re"), ref(R"re((?:href=['"]#|url\(#)([^'")]+))re");
  std::set<std::string> ids;
  for (std::sregex_iterator m(page.begin(), page.end(), id), end; m != end; ++m)
    EXPECT_TRUE(ids.insert((*m)[1]).second) << "id " << (*m)[1] << " twice";
  std::size_t refs = 0;
  for (std::sregex_iterator m(page.begin(), page.end(), ref), end; m != end; ++m, ++refs)
    EXPECT_TRUE(ids.contains((*m)[1])) << "no element " << (*m)[1];
  EXPECT_GT(refs, 0u);
}

TEST(ReportPage, WithoutGnuplotThePageKeepsItsTablesAndSaysWhy) {
  const Comparison c = smallComparison();
  const std::string path = testing::TempDir() + "/report-page-nognuplot.html";
  const PageOutcome outcome = writeReportPage(c, path, {"quarlo-no-such-gnuplot", std::chrono::seconds(10)});
  ASSERT_TRUE(outcome.written);
  EXPECT_NE(outcome.problem.find("quarlo-no-such-gnuplot is not installed"), std::string::npos) << outcome.problem;
  const std::string page = slurp(path);
  EXPECT_NE(page.find("id=\"charts-missing\""), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("class=\"tool-top\""), std::string::npos);
  EXPECT_NE(page.find("data-fault=\"blackhole\""), std::string::npos);
  EXPECT_NE(page.find("id=\"figure-rho_speed\""), std::string::npos);
}

// With quarlo's outcome file, the page counts the reasons it gives each fault's edges; an address
// the truth does not know is left out, and a file that is no outcome file is an error, not a crash.
TEST(ReportPage, TheReasonsTableCountsTheOutcomeFilesWordsByFault) {
  smallComparison();
  const fs::path dir = fs::path(testing::TempDir()) / "report-page";
  std::ofstream(dir / "outcome.json") << R"({"version": 1, "candidates": [
    {"ip": "198.19.1.2", "port": 80, "kept": true},
    {"ip": "198.19.1.1", "port": 443, "kept": true},
    {"ip": "2001:2::1", "port": 443, "kept": true},
    {"ip": "198.19.1.4", "port": 443, "kept": false, "reason": "connect"},
    {"ip": "198.19.9.9", "port": 443, "kept": false, "reason": "trace"}]})";
  Comparison c;
  ASSERT_EQ(compare((dir / "truth.json").string(), (dir / "result.csv").string(), c, (dir / "outcome.json").string()),
            "");
  using Words = std::map<std::string, std::size_t>;
  EXPECT_EQ(c.reasons, (std::map<std::string, Words>{
                           {"", Words{{"kept", 2}}},
                           {"portcheck_fail:3", Words{{"kept", 1}}},
                           {"blackhole", Words{{"connect", 1}}},
                       }));
  const std::string path = testing::TempDir() + "/report-page-reasons.html";
  ASSERT_TRUE(writeReportPage(c, path, {"quarlo-no-such-gnuplot", std::chrono::seconds(10)}).written);
  const std::string page = slurp(path);
  EXPECT_NE(page.find("data-fault=\"blackhole\" data-reason=\"connect\" data-count=\"1\""), std::string::npos);
  EXPECT_NE(page.find("data-fault=\"(none)\" data-reason=\"kept\" data-count=\"2\""), std::string::npos);

  for (const char* bad : {"", "[]", R"({"candidates": [{"ip": 1, "port": 443, "kept": true}]})",
                          R"({"candidates": [{"ip": "198.19.1.1"}]})"}) {
    std::ofstream(dir / "bad.json", std::ios::trunc) << bad;
    Comparison b;
    EXPECT_NE(compare((dir / "truth.json").string(), (dir / "result.csv").string(), b, (dir / "bad.json").string()), "")
        << bad;
  }
  Comparison none;
  EXPECT_NE(compare((dir / "truth.json").string(), (dir / "result.csv").string(), none,
                    (dir / "no-such-outcome.json").string()),
            "");
}

TEST(ReportPage, AGnuplotThatNeverEndsIsStoppedInTime) {
  const fs::path dir = fs::path(testing::TempDir()) / "report-page-stuck";
  fs::create_directories(dir);
  const fs::path stuck = dir / "gnuplot";
  std::ofstream(stuck) << "#!/bin/sh\nexec sleep 60\n";
  chmod(stuck.c_str(), 0755);
  const auto started = std::chrono::steady_clock::now();
  const Status ran = runGnuplot(stuck.string(), dir, "plot x\n", std::chrono::seconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find("did not finish within 1 s"), std::string::npos) << ran.error();
  EXPECT_LT(seconds, 5);
}

TEST(ReportPage, AFailingScriptGivesGnuplotsOwnWords) {
  const fs::path dir = fs::path(testing::TempDir()) / "report-page-bad";
  fs::create_directories(dir);
  const Status ran = runGnuplot("gnuplot", dir, "plot 'no-such-file.dat'\n", std::chrono::seconds(20));
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().find("no-such-file.dat"), std::string::npos) << ran.error();
}

TEST(ReportPage, AnUnwritablePathIsNamedAndNothingIsWritten) {
  const Comparison c = smallComparison();
  const std::string path = testing::TempDir() + "/no-such-dir/report.html";
  const PageOutcome outcome = writeReportPage(c, path);
  EXPECT_FALSE(outcome.written);
  EXPECT_NE(outcome.problem.find(path), std::string::npos) << outcome.problem;
}

}  // namespace
}  // namespace quarlo::lab
