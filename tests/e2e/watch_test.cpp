// The watch through the real binary, with the lab changing the network under it: noise swaps
// nothing, a slowed edge and a dead one are replaced and told once each, a cut wire leaves every
// publication as it was, and SIGTERM ends it at once with its files whole.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

namespace bj = boost::json;

// The output between the marker the script wrote before `phase` and the next marker.
std::string phase(const std::string& out, const std::string& name) {
  const std::string marker = "== " + name + " ==\n";
  const auto start = out.find(marker);
  if (start == std::string::npos) return "";
  const auto end = out.find("== ", start + marker.size());
  return out.substr(start + marker.size(), end == std::string::npos ? std::string::npos : end - start - marker.size());
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

std::vector<std::string> strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(Watch, KeepsThePublishedEdgesTrueAsTheNetworkChangesUnderIt) {
  REQUIRE_LAB();
  RunOptions options;
  options.limit = std::chrono::seconds(480);
  const auto run = runInLab("e2e-watch", "e2e-watch", {"sh", QUARLO_SOURCE_DIR "/tests/e2e/watch.sh"}, options);
  ASSERT_EQ(run.status, 0) << run.labLog << run.file("watch.txt");
  const std::string out = run.file("watch.txt");

  // SIGTERM: status 0, at once.
  EXPECT_EQ(run.file("status"), "0\n") << out;
  EXPECT_LT(std::stol(run.file("stop-ms")), 2000);

  // Noise of ten per cent for five intervals, and a ranking on SIGHUP: nothing published anew.
  const std::string noise = phase(out, "noise");
  EXPECT_FALSE(linesWith(noise, "收到 SIGHUP").empty()) << noise;
  EXPECT_FALSE(linesWith(noise, "完整测速后保持当前IP").empty()) << noise;
  EXPECT_TRUE(linesWith(noise, "更换发布的IP").empty()) << noise;
  EXPECT_TRUE(linesWith(noise, "DNS记录已更新").empty()) << noise;
  EXPECT_TRUE(linesWith(noise, "订阅").empty()) << noise;

  // The best edge slowed to a fifth: replaced once, and DNS follows.
  const std::string slow = phase(out, "slow");
  const auto slowChanges = linesWith(slow, "更换发布的IP");
  ASSERT_EQ(slowChanges.size(), 1u) << out;
  EXPECT_NE(slowChanges[0].find("(198.19.40.1:443 "), std::string::npos) << slowChanges[0];
  const auto slowDns = linesWith(slow, "DNS记录已更新");
  ASSERT_EQ(slowDns.size(), 1u) << slow;
  EXPECT_NE(slowDns[0].find("A 198.19.40.2,"), std::string::npos) << slowDns[0];

  // A cut wire for three intervals: nothing published, nothing emptied, the watch goes on.
  const std::string down = phase(out, "down") + phase(out, "up");
  EXPECT_TRUE(linesWith(down, "更换发布的IP").empty()) << down;
  EXPECT_TRUE(linesWith(down, "DNS记录").empty()) << down;
  EXPECT_TRUE(linesWith(down, "msg").empty()) << down;  // no GOST call
  EXPECT_FALSE(linesWith(phase(out, "down"), "检查失败").empty()) << down;
  EXPECT_FALSE(linesWith(phase(out, "up"), "检查正常").empty()) << down;

  // A watched edge died: replaced, and the AAAA record follows.
  const std::string kill = phase(out, "kill");
  const auto killChanges = linesWith(kill, "更换发布的IP");
  ASSERT_EQ(killChanges.size(), 1u) << kill;
  EXPECT_NE(killChanges[0].find("([2001:2::40:1]:443 "), std::string::npos) << killChanges[0];
  EXPECT_FALSE(linesWith(kill, "AAAA 2001:2::40:2").empty()) << kill;

  // The receiver got exactly the two changes, each naming its reason.
  const auto notes = run.notifications();
  ASSERT_EQ(notes.size(), 2u) << out;
  const bj::value first = bj::parse(notes[0]), second = bj::parse(notes[1]);
  EXPECT_EQ(first.at("event").as_string(), "change");
  EXPECT_TRUE(contains(strings(first.at("old")), "198.19.40.1:443"));
  EXPECT_FALSE(contains(strings(first.at("new")), "198.19.40.1:443"));
  EXPECT_NE(std::string(first.at("reason").as_string()).find("198.19.40.1:443"), std::string::npos);
  EXPECT_TRUE(contains(strings(second.at("old")), "[2001:2::40:1]:443"));
  EXPECT_FALSE(contains(strings(second.at("new")), "[2001:2::40:1]:443"));

  // GOST forwards to neither the slowed edge nor the dead one.
  const bj::value gost = bj::parse(run.file("lab/gost-state.json"));
  for (const auto& s : gost.at("services").as_array()) {
    const auto& nodes = s.at("forwarder").at("nodes");
    ASSERT_FALSE(nodes.is_null()) << "a service was emptied";
    for (const auto& n : nodes.as_array()) {
      EXPECT_NE(n.at("addr").as_string(), "198.19.40.1:443");
      EXPECT_NE(n.at("addr").as_string(), "2001:2::40:1:443");
    }
  }

  // The history and the page are whole: every line ends, every line has its six cells.
  const std::string history = run.file("result/AS0-0-0.watch.csv");
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back(), '\n');
  std::istringstream lines(history);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 5) << line;
  EXPECT_GT(count, 20u);
  EXPECT_FALSE(linesWith(history, ",change,").empty());
  const std::string page = run.file("result/AS0-0-0.watch.html");
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

TEST(Watch, ANetworkThatStaysDownIsToldOnceAndTheWatchGoesOn) {
  REQUIRE_LAB();
  RunOptions options;
  options.limit = std::chrono::seconds(300);
  const auto run =
      runInLab("e2e-watch-down", "e2e-watch", {"sh", QUARLO_SOURCE_DIR "/tests/e2e/watch_down.sh"}, options);
  ASSERT_EQ(run.status, 0) << run.labLog << run.file("watch.txt");
  const std::string out = run.file("watch.txt");
  EXPECT_EQ(run.file("status"), "0\n") << out;

  // Every ranking while the wire is down finds nothing: each is one line, none changes anything,
  // and once the failures have lasted -watch-full, one line and one notification say so.
  const std::string down = phase(out, "down");
  EXPECT_GE(linesWith(down, "完整测速失败,保持当前发布: 没有IP通过检测").size(), 2u) << down;
  EXPECT_EQ(linesWith(down, "已经很久没有IP通过检测").size(), 1u) << down;
  EXPECT_TRUE(linesWith(out, "更换发布的IP").empty()) << out;
  const std::string notes = run.file("notes.txt");
  ASSERT_EQ(linesWith(notes, "{").size(), 1u) << notes;
  const bj::value note = bj::parse(notes);
  EXPECT_EQ(note.at("event").as_string(), "nothing-passes");
  EXPECT_EQ(strings(note.at("old")), strings(note.at("new")));
  EXPECT_TRUE(contains(strings(note.at("old")), "198.19.40.1:443"));
  // Back up, the checks pass again against the baselines of before.
  EXPECT_FALSE(linesWith(phase(out, "up"), "检查正常").empty()) << out;
}

}  // namespace
}  // namespace quarlo::e2e
