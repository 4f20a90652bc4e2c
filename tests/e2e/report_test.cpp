// The lab's report page after a real run: its figures are the terminal summary's, its tables
// are the result file's and the truth's, and a real Chromium shows its charts whole, loading
// nothing but the page. The page and a screenshot of it stay in <build>/artefacts/report.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;

// The attributes of every element of `html` that carries `marker`, in the page's order.
std::vector<std::map<std::string, std::string>> marked(const std::string& html, const std::string& marker) {
  std::vector<std::map<std::string, std::string>> out;
  static const std::regex tag("<[a-z]+ [^>]*>"), attribute(R"re(([a-z-]+)="([^"]*)")re");
  for (std::sregex_iterator t(html.begin(), html.end(), tag), end; t != end; ++t) {
    const std::string text = t->str();
    if (text.find(marker) == std::string::npos) continue;
    auto& attrs = out.emplace_back();
    for (std::sregex_iterator a(text.begin(), text.end(), attribute); a != end; ++a) attrs[(*a)[1]] = (*a)[2];
  }
  return out;
}

std::string lastLine(const std::string& text) {
  std::istringstream in(text);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

std::string joined(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += (out.empty() ? "" : "+") + f;
  return out;
}

TEST(Report, ThePageGivesTheSummarysFiguresAndABrowserShowsItWhole) {
  REQUIRE_LAB();
  const fs::path artefacts = fs::path(QUARLO_BUILD_DIR) / "artefacts" / "report";
  fs::create_directories(artefacts);
  const std::string script =
      "quarlo -gui=false > quarlo.out 2>&1; echo $? > quarlo.status\n"
      "quarlo-lab-tool report \"$LAB_STATE/truth.json\" result/AS0-0-0.csv --json --html report.html "
      "> summary.txt 2>&1; echo $? > report.status\n"
      "cp report.html '" +
      artefacts.string() + "/report.html'\n/usr/bin/python3 '" + QUARLO_SOURCE_DIR +
      "/tests/browser/report_page.py' report.html '" + artefacts.string() + "/report.png' > seen.json 2> seen.err\n";
  const auto run = runInLab("e2e-report", "e2e-report", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  ASSERT_EQ(run.file("quarlo.status"), "0\n") << run.file("quarlo.out");
  const std::string summary = run.file("summary.txt"), html = run.file("report.html");
  ASSERT_EQ(run.file("report.status"), "0\n") << summary;
  EXPECT_NE(summary.find("report page: " + (run.dir / "report.html").string() + "\n"), std::string::npos) << summary;

  // Every headline figure of the JSON line is on the page, with the same value, and no other.
  boost::system::error_code ec;
  const bj::value json = bj::parse(lastLine(summary), ec);
  ASSERT_FALSE(ec) << summary;
  std::map<std::string, std::string> pageFigures;
  for (auto& attrs : marked(html, "id=\"figure-")) pageFigures[attrs["id"].substr(7)] = attrs["data-value"];
  std::set<std::string> jsonKeys;
  for (const auto& [key, value] : json.as_object()) {
    if (key == "faults") continue;
    jsonKeys.insert(key);
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(pageFigures.contains(key));
    if (value.is_null()) EXPECT_EQ(pageFigures[key], "");
    else EXPECT_EQ(std::stod(pageFigures[key]), value.to_number<double>());
  }
  std::set<std::string> pageKeys;
  for (const auto& [key, value] : pageFigures) pageKeys.insert(key);
  EXPECT_EQ(pageKeys, jsonKeys);
  ASSERT_TRUE(jsonKeys.contains("rho_speed")) << "the run measured no speed";

  // The faults' outcomes: the summary's, and what the result file and the truth say.
  const auto rows = run.csv("AS0-0-0.csv");
  std::map<std::string, std::array<std::size_t, 3>> truthFaults;  // edges, kept, kept with source port 0
  for (const auto& e : run.edges)
    if (!e.faults.empty()) ++truthFaults[joined(e.faults)][0];
  for (const auto& r : rows)
    if (const TrueEdge* e = run.edge(r.ip, r.port); e && !e->faults.empty()) {
      ++truthFaults[joined(e->faults)][1];
      truthFaults[joined(e->faults)][2] += r.sourcePort == 0;
    }
  ASSERT_GE(truthFaults.size(), 4u) << "the scenario must inject several faults";
  std::map<std::string, std::array<std::size_t, 3>> pageFaults, jsonFaults;
  for (auto& a : marked(html, "class=\"fault\""))
    pageFaults[a["data-fault"]] = {std::stoul(a["data-edges"]), std::stoul(a["data-kept"]),
                                   std::stoul(a["data-kept-without-source-port"])};
  for (const auto& [fault, o] : json.at("faults").as_object())
    jsonFaults[fault] = {o.at("edges").to_number<std::size_t>(), o.at("kept").to_number<std::size_t>(),
                         o.at("kept_without_source_port").to_number<std::size_t>()};
  EXPECT_EQ(pageFaults, truthFaults);
  EXPECT_EQ(pageFaults, jsonFaults);

  // quarlo's top ten is the result file's first ten rows.
  const auto toolTop = marked(html, "class=\"tool-top\"");
  ASSERT_EQ(toolTop.size(), std::min<std::size_t>(10, rows.size()));
  for (std::size_t i = 0; i < toolTop.size(); ++i) {
    auto a = toolTop[i];
    EXPECT_EQ(a["data-ip"], rows[i].ip) << i;
    EXPECT_EQ(a["data-port"], std::to_string(rows[i].port)) << i;
    EXPECT_EQ(a["data-rank"], std::to_string(i + 1)) << i;
  }
  // The true top ten: edges that should pass, fastest first, none left out that beats one listed.
  const auto trueTop = marked(html, "class=\"true-top\"");
  const auto expected = run.expected();
  ASSERT_EQ(trueTop.size(), std::min<std::size_t>(10, expected.size()));
  std::set<const TrueEdge*> listed;
  double previous = 1e300;
  for (auto a : trueTop) {
    const TrueEdge* e = run.edge(a["data-ip"], std::stoll(a["data-port"]));
    ASSERT_NE(e, nullptr) << a["data-ip"];
    EXPECT_TRUE(e->passes) << e->ip;
    EXPECT_LE(e->bandwidthMBs, previous) << e->ip;
    previous = e->bandwidthMBs;
    listed.insert(e);
  }
  for (const auto& e : expected) {
    if (listed.contains(run.edge(e.ip, e.port))) continue;
    EXPECT_LE(e.bandwidthMBs, previous) << e.ip << " left out";
  }

  // Chromium shows both charts at a readable size, each with a legend entry for every true data
  // centre among the kept rows and the diagonal, loads nothing beyond the page and complains of nothing.
  const bj::value seen = bj::parse(run.file("seen.json"), ec);
  ASSERT_FALSE(ec) << run.file("seen.err");
  std::set<std::string> colos;
  for (const auto& r : rows)
    if (const TrueEdge* e = run.edge(r.ip, r.port)) colos.insert(e->colo);
  for (const char* chart : {"chart-connect", "chart-speed"}) {
    SCOPED_TRACE(chart);
    const auto* shown = seen.at("charts").as_object().if_contains(chart);
    ASSERT_NE(shown, nullptr) << run.file("seen.json");
    EXPECT_GE(shown->at("width").to_number<double>(), 400);
    EXPECT_GE(shown->at("height").to_number<double>(), 300);
    std::set<std::string> texts;
    for (const auto& t : shown->at("texts").as_array()) texts.insert(std::string(t.as_string()));
    for (const auto& colo : colos) EXPECT_TRUE(texts.contains(colo)) << colo;
    EXPECT_TRUE(texts.contains("measured = true"));
  }
  EXPECT_FALSE(seen.at("too_wide").as_bool());
  EXPECT_TRUE(seen.at("resources").as_array().empty()) << run.file("seen.json");
  EXPECT_TRUE(seen.at("console").as_array().empty()) << run.file("seen.json");
  EXPECT_TRUE(fs::exists(artefacts / "report.png"));
}

}  // namespace
}  // namespace quarlo::e2e
