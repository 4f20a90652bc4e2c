// A -sub run's last lines lead a user to the subscription page: opened in a real browser in the
// client's namespace, it shows the nodes the run uploaded and a feed address that works.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <filesystem>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

namespace bj = boost::json;

TEST(SubscriptionPage, ASubRunLeadsToAPageThatShowsTheUploadedNodes) {
  REQUIRE_LAB();
  const std::string helper = std::string(QUARLO_SOURCE_DIR) + "/tests/browser/lab_page.py";
  const std::string shot = std::string(QUARLO_BUILD_DIR) + "/artefacts/page/lab-page.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  const std::string script =
      "quarlo -gui=false -sub > run.txt; echo $? > run.status\n"
      "/usr/bin/python3 '" +
      helper + "' run.txt '" + shot +
      "' > page.json 2> page.err; echo $? > page.status\n"
      "true\n";
  const auto run = runInLab("e2e-page", "e2e-basic", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  ASSERT_EQ(run.file("run.status"), "0\n") << run.file("run.txt");
  ASSERT_EQ(run.file("page.status"), "0\n") << run.file("page.err");

  const bj::value page = bj::parse(run.file("page.json"));
  const std::string code(page.at("code").as_string());
  EXPECT_EQ(code.size(), 48u);
  // The copy target is the feed of the host the page was opened on, and it serves the nodes.
  const std::string pageUrl(page.at("page").as_string());
  const std::string origin = pageUrl.substr(0, pageUrl.find('/', std::string("https://").size()));
  EXPECT_EQ(page.at("feed").as_string(), origin + "/sub/" + code);

  // Exactly the uploaded nodes (the run's result file, -sub-limit 0: every row), best first,
  // with their data centres and places.
  const auto rows = run.csv("AS0-0-0.csv");
  const auto& shown = page.at("rows").as_array();
  ASSERT_EQ(shown.size(), rows.size()) << run.file("page.json");
  std::string feedLines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].ip);
    const auto& cells = shown[i].as_array();
    ASSERT_GE(cells.size(), 7u);
    EXPECT_EQ(cells[0].as_string(), rows[i].ip);
    EXPECT_EQ(cells[1].as_string(), std::to_string(rows[i].port));
    EXPECT_EQ(cells[2].as_string(), rows[i].tls ? "是" : "否");
    EXPECT_EQ(cells[3].as_string(), rows[i].dataCenter);
    std::string place;  // the parts the edge named, as the page joins them
    for (const std::string* part : {&rows[i].region, &rows[i].country, &rows[i].city})
      if (!part->empty()) place += (place.empty() ? "" : " / ") + *part;
    EXPECT_EQ(cells[4].as_string(), place);
    const bool v6 = rows[i].ip.find(':') != std::string::npos;
    feedLines += (v6 ? "[" + rows[i].ip + "]" : rows[i].ip) + ":" + std::to_string(rows[i].port) + "\n";
  }
  EXPECT_EQ(std::string(page.at("feed_body").as_string()) + "\n", feedLines);
  EXPECT_EQ(countLines(run.log("api-api1"), code), 0u) << "the code reached the access log";
}

}  // namespace
}  // namespace quarlo::e2e
