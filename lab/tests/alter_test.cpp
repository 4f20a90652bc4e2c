// Changes to a running lab, on the files the planner writes: what each change does to the farm's
// configuration and the wire's rules, and that a change it cannot make leaves everything as it was.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/common.hpp"
#include "tool/alter.hpp"
#include "tool/plan.hpp"
#include "tool/plan_files.hpp"

namespace quarlo::lab {
namespace {

constexpr double kMiB = 1024 * 1024;

// Three edges, two of them at one address, planned into a fresh state directory of their own.
std::string plannedLab(const std::string& name) {
  Plan plan;
  plan.settings.dohResolver = "198.19.0.54";
  const auto edge = [](const char* ip, int port, double bandwidthMBs) {
    EdgePlan e;
    e.ip = ip;
    e.port = port;
    e.colo = "HKG";
    e.rttMs = 20;
    e.bandwidthMBs = bandwidthMBs;
    return e;
  };
  plan.edges = {edge("198.19.1.1", 443, 10), edge("198.19.1.1", 80, 4), edge("2001:2::1:1", 443, 6)};
  const std::string dir = testing::TempDir() + "/lab-alter-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  writePlan(plan, dir);
  return dir;
}

LabConfig configIn(const std::string& dir) {
  return {loadJson(dir + "/edges.live.json"), loadJson(dir + "/edges.json"), readText(dir + "/wire.live.rules"),
          readText(dir + "/wire.rules")};
}

// Each edge's bandwidth in MiB/s, in the plan's order.
std::vector<double> bandwidths(const LabConfig& lab) {
  std::vector<double> out;
  for (const auto& e : lab.farm.at("edges").as_array()) out.push_back(e.at("bandwidth").to_number<double>() / kMiB);
  return out;
}

TEST(Alter, BandwidthScalesThePlannedBandwidthAndNeverCompounds) {
  LabConfig lab = configIn(plannedLab("bandwidth"));
  const std::string rules = lab.wireRules;
  struct Step {
    std::vector<std::string> changes;
    std::vector<double> expected;
  };
  const Step steps[] = {
      {{"bandwidth", "198.19.1.1", "0.2"}, {2, 0.8, 6}},  // every port of the address
      {{"bandwidth", "198.19.1.1", "0.2"}, {2, 0.8, 6}},  // again: still a fifth of the plan
      {{"bandwidth", "2001:2::1:1", "1.5"}, {2, 0.8, 9}},
      {{"bandwidth", "all", "0.5"}, {5, 2, 3}},
      {{"bandwidth", "198.19.1.1", "1", "bandwidth", "2001:2::1:1", "1e0"}, {10, 4, 6}},
      {{"bandwidth", "all", "100"}, {1000, 400, 600}},
      {{"bandwidth", "all", "0.01"}, {0.1, 0.04, 0.06}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.changes[1] + " " + step.changes[2]);
    ASSERT_EQ(applyChanges(lab, step.changes), "");
    const auto got = bandwidths(lab);
    ASSERT_EQ(got.size(), step.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], step.expected[i], 1e-9) << "edge " << i;
  }
  EXPECT_EQ(lab.wireRules, rules) << "the farm paces downloads; the wire is not involved";
}

TEST(Alter, DownCutsTheWholeWireAndUpRestoresItsRules) {
  LabConfig lab = configIn(plannedLab("down"));
  const std::string rules = lab.wireRules;
  const auto farm = lab.farm;
  ASSERT_FALSE(wireIsDown(rules));

  ASSERT_EQ(applyChanges(lab, {"down", "down"}), "");
  EXPECT_TRUE(wireIsDown(lab.wireRules));
  EXPECT_EQ(lab.wireRules, rules + "down\n") << "one rule, however often it is said";
  EXPECT_EQ(lab.farm, farm) << "the edges keep listening behind the cut";

  // The planned faults come on under a cut line and leave it cut.
  ASSERT_EQ(applyChanges(lab, {"faults"}), "");
  EXPECT_TRUE(wireIsDown(lab.wireRules));

  ASSERT_EQ(applyChanges(lab, {"up"}), "");
  EXPECT_FALSE(wireIsDown(lab.wireRules));
  EXPECT_EQ(lab.wireRules, rules);
  ASSERT_EQ(applyChanges(lab, {"up"}), "") << "up on a working line changes nothing";
  EXPECT_EQ(lab.wireRules, rules);
}

// A change that cannot be made is refused with a message naming it, and alter then writes
// nothing, also when valid changes came before it in the same call.
TEST(Alter, ChangesItCannotMakeAreRefusedAndChangeNothing) {
  const std::string dir = plannedLab("refused");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"sideways"}, "got 'sideways'"},
      {{"up", "now"}, "got 'now'"},
      {{"bandwidth"}, "'bandwidth' is missing its operands"},
      {{"bandwidth", "198.19.1.1"}, "'bandwidth' is missing its operands"},
      {{"kill"}, "'kill' is missing its operands"},
      {{"move", "198.19.1.1"}, "'move' is missing its operands"},
      {{"bandwidth", "0.5", "198.19.1.1"}, "must be a number from 0.01 to 100"},  // operands swapped
      {{"bandwidth", "198.19.1.1", "0"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "0.001"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "-0.5"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "101"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "0.5x"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", ""}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "nan"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.1.1", "inf"}, "must be a number from 0.01 to 100"},
      {{"bandwidth", "198.19.9.9", "0.5"}, "no edge at 198.19.9.9"},
      {{"bandwidth", "ALL", "0.5"}, "no edge at ALL"},
      {{"down", "bandwidth", "198.19.1.1", "0.2", "kill", "198.19.9.9"}, "no edge at 198.19.9.9"},
  };
  const std::string files[] = {"edges.live.json", "wire.live.rules"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = readText(dir + "/" + f);
  for (const auto& [changes, message] : cases) {
    std::string line;
    for (const auto& c : changes) line += "'" + c + "' ";
    SCOPED_TRACE(line);
    LabConfig lab = configIn(dir);
    EXPECT_NE(applyChanges(lab, changes).find(message), std::string::npos) << applyChanges(lab, changes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(alter(dir, changes), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(message), std::string::npos);
    for (const auto& f : files) EXPECT_EQ(readText(dir + "/" + f), before[f]) << f;
  }
}

// A valid change to a lab whose daemons are not running (no ready files here) is refused before
// any file is written, so the files never disagree with what the daemons run.
TEST(Alter, ALabThatIsNotRunningIsLeftAsItWas) {
  const std::string dir = plannedLab("stopped");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"down"}, "the wire is not running"},
      {{"bandwidth", "all", "0.5"}, "the edge farm is not running"},
  };
  const std::string farm = readText(dir + "/edges.live.json"), rules = readText(dir + "/wire.live.rules");
  for (const auto& [changes, message] : cases) {
    SCOPED_TRACE(changes[0]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(alter(dir, changes), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(message), std::string::npos);
    EXPECT_EQ(readText(dir + "/edges.live.json"), farm);
    EXPECT_EQ(readText(dir + "/wire.live.rules"), rules);
  }
  // Nothing to change needs no daemon.
  EXPECT_EQ(alter(dir, {"up"}), 0);
}

}  // namespace
}  // namespace quarlo::lab
