// -explain through the real binary: every candidate's outcome against the faults the lab
// injected, the result file's rows against the kept objects, the bytes against the lab's count,
// and a download target that answers 403.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

namespace bj = boost::json;

// The outcome file at `path`, relative to the run's working directory.
bj::object outcomeFile(const LabOutput& run, const std::string& path) {
  const std::string text = run.file(path);
  boost::system::error_code ec;
  bj::value doc = bj::parse(text, ec);
  if (ec || !doc.is_object()) {
    ADD_FAILURE() << path << " is no JSON object: " << text.substr(0, 200);
    return {};
  }
  return doc.as_object();
}

std::string endpoint(const bj::object& c) {
  return std::string(c.at("ip").as_string()) + ":" + std::to_string(c.at("port").as_int64());
}

// The lab's last count of body bytes sent per edge ("198.19.1.1:443 download: N body bytes sent").
std::map<std::string, std::uint64_t> bytesSent(const LabOutput& run) {
  std::map<std::string, std::uint64_t> sent;
  std::istringstream log(run.log("edges"));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(" download: ");
    if (at != std::string::npos) sent[line.substr(0, at)] = std::stoull(line.substr(at + 11));
  }
  return sent;
}

TEST(Explain, EachFaultyEdgesReasonIsTheFaultInjectedAndTheRowsAreTheKeptObjects) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-explain", "e2e-faults", {"quarlo", "-gui=false", "-max", "50", "-ws", "-explain"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  // The fault each edge was given, and the word the outcome file must name it by.
  const std::map<std::string, std::string> reasonOf = {
      {"blackhole", "connect"},     {"refused", "connect"},     {"reset", "trace"},           {"stall", "trace"},
      {"wrong_uag", "trace"},       {"no_uag", "trace"},        {"lower_colo", "trace"},      {"slow_trace", "trace"},
      {"slow_trace_body", "trace"}, {"endless_trace", "trace"}, {"wrong_cert", "tls-failed"}, {"bad_echo", "websocket"},
      {"no_echo", "websocket"},     {"no_ws", "websocket"},
  };
  const bj::object doc = outcomeFile(run, "result/AS0-0-0.json");
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.at("version").as_int64(), 1);
  const bj::array& all = doc.at("candidates").as_array();
  EXPECT_EQ(all.size(), run.edges.size());
  EXPECT_EQ(doc.at("totals").at("candidates").as_int64(), static_cast<std::int64_t>(run.edges.size()));
  std::map<std::string, const bj::object*> byEndpoint;
  for (const auto& v : all) byEndpoint[endpoint(v.as_object())] = &v.as_object();
  std::map<std::string, std::size_t> dropCounts;
  for (const auto& e : run.edges) {
    const std::string at = e.ip + ":" + std::to_string(e.port);
    ASSERT_TRUE(byEndpoint.count(at)) << at;
    const bj::object& c = *byEndpoint[at];
    EXPECT_EQ(c.at("kept").as_bool(), e.passesWs) << at;
    if (e.passesWs) continue;
    const std::string reason(c.at("reason").as_string());
    ++dropCounts[reason];
    std::string want = "trace";  // a healthy edge too far away for the trace's limit
    for (const auto& f : e.faults)
      if (reasonOf.count(f)) want = reasonOf.at(f);
    EXPECT_EQ(reason, want) << at << " " << (e.faults.empty() ? "rtt" : e.faults.front());
  }
  for (const auto& [reason, count] : dropCounts)
    EXPECT_EQ(countLines(run.out, "丢弃原因 " + reason + ": " + std::to_string(count)), 1u) << run.out;

  // Every row of the result file is a kept object, in the same order, with the same numbers.
  bool hasSpeed = false;
  const auto rows = run.csv("AS0-0-0.csv", &hasSpeed);
  ASSERT_TRUE(hasSpeed);
  ASSERT_EQ(doc.at("totals").at("kept").as_int64(), static_cast<std::int64_t>(rows.size()));
  const auto sent = bytesSent(run);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bj::object& c = all[i].as_object();
    EXPECT_TRUE(c.at("kept").as_bool()) << i;
    EXPECT_EQ(endpoint(c), rows[i].ip + ":" + std::to_string(rows[i].port)) << i;
    EXPECT_EQ(c.at("tcp_duration_ns").as_int64() / 1'000'000, rows[i].tcpMs) << i;
    EXPECT_EQ(c.at("data_centre").as_string(), rows[i].dataCenter) << i;
    EXPECT_EQ(c.at("source_port").as_int64(), rows[i].sourcePort) << i;
    const bj::object& d = c.at("download").as_object();
    const double mbs = d.at("speed_kb_s").to_number<double>() / 1024;
    EXPECT_NEAR(mbs, rows[i].speedMBs, 0.005) << i;
    EXPECT_EQ(d.at("status").as_int64(), 200) << i;
    const auto got = static_cast<std::uint64_t>(d.at("bytes").as_int64());
    bytes += got;
    // The downloads come after the target's check, so the edge's last count is the download's.
    ASSERT_TRUE(sent.count(endpoint(c))) << endpoint(c);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(sent.at(endpoint(c))), 0.03 * sent.at(endpoint(c)))
        << endpoint(c);
  }
  EXPECT_EQ(static_cast<std::uint64_t>(doc.at("totals").at("bytes").as_int64()), bytes);
  EXPECT_EQ(countLines(run.out, "已下载字节数: " + std::to_string(bytes)), 1u) << run.out;
  EXPECT_EQ(countLines(run.out, "测速文件地址未返回文件"), 0u) << "the target answers with a file";
}

TEST(Explain, ATargetAnswering403IsToldOnceAndTheRunGoesOnAsBefore) {
  REQUIRE_LAB();
  const std::string script =
      "quarlo -gui=false -explain || exit $?\n"
      "echo '#### without'\n"
      "mkdir plain && cd plain && quarlo -gui=false\n";
  const auto run = runInLab("e2e-target403", "e2e-target403", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  const auto split = run.out.find("#### without");
  ASSERT_NE(split, std::string::npos) << run.out;
  const std::string with = run.out.substr(0, split), without = run.out.substr(split);
  EXPECT_EQ(countLines(with, "测速文件地址未返回文件,测速结果将为 0.00: HTTP 403"), 1u) << with;
  EXPECT_EQ(countLines(with, "下载失败原因 status-403: 2"), 1u) << with;
  EXPECT_EQ(countLines(without, "测速文件地址未返回文件"), 0u) << without;
  EXPECT_EQ(countLines(without, "下载失败原因"), 0u) << without;
  EXPECT_EQ(run.file("plain/result/AS0-0-0.json"), "") << "no outcome file without -explain";

  // The run as before: both edges kept, the rows the same with or without -explain.
  const auto rows = run.csv("AS0-0-0.csv");
  EXPECT_EQ(rows.size(), 2u);
  const bj::object doc = outcomeFile(run, "result/AS0-0-0.json");
  ASSERT_FALSE(doc.empty());
  for (const auto& v : doc.at("candidates").as_array()) {
    EXPECT_EQ(v.at("download").at("status").as_int64(), 403) << endpoint(v.as_object());
    EXPECT_EQ(v.at("download").at("failure").as_string(), "status-403") << endpoint(v.as_object());
  }
}

// -budget: the downloads end where the budget runs out, give or take one read; those that found
// it spent carried nothing and say so; the line before the downloads gives budget and count.
TEST(Explain, ABudgetEndsTheDownloadsWhereItRunsOut) {
  REQUIRE_LAB();
  constexpr std::int64_t kBudget = 2 << 20;
  constexpr std::int64_t kOneRead = 64 << 10;
  const auto run =
      runInLab("e2e-budget", "e2e-budget", {"quarlo", "-gui=false", "-explain", "-speedtest", "2", "-budget", "2M"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  EXPECT_EQ(countLines(run.out, "下载流量上限: " + std::to_string(kBudget) + " 字节, 计划测速 3 个IP"), 1u) << run.out;
  const bj::object doc = outcomeFile(run, "result/AS0-0-0.json");
  ASSERT_FALSE(doc.empty());
  const std::int64_t total = doc.at("totals").at("bytes").as_int64();
  EXPECT_LE(total, kBudget);
  EXPECT_GE(total, kBudget - kOneRead);
  std::size_t unmeasured = 0;
  for (const auto& v : doc.at("candidates").as_array()) {
    const bj::object& d = v.at("download").as_object();
    const std::string failure = d.contains("failure") ? std::string(d.at("failure").as_string()) : "";
    if (failure == "budget") {
      ++unmeasured;
      EXPECT_EQ(d.at("bytes").as_int64(), 0) << endpoint(v.as_object());
    } else {
      EXPECT_EQ(failure, "") << endpoint(v.as_object());
      // Cut at the budget, far short of the 5 s every download may take.
      EXPECT_LT(d.at("seconds").to_number<double>(), 4.0) << endpoint(v.as_object());
    }
  }
  EXPECT_GE(unmeasured, 1u) << "two downloads at once spend 2 MiB before the third starts";
  EXPECT_EQ(countLines(run.out, "下载失败原因 budget: " + std::to_string(unmeasured)), 1u) << run.out;
  const auto rows = run.csv("AS0-0-0.csv");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.back().speedMBs, 0) << "an address not measured keeps speed 0";
}

// The connect time (ns) of every kept address of an outcome file, by endpoint.
std::map<std::string, double> connectTimes(const bj::object& doc) {
  std::map<std::string, double> times;
  for (const auto& v : doc.at("candidates").as_array())
    if (v.at("kept").as_bool())
      times[endpoint(v.as_object())] = static_cast<double>(v.at("tcp_duration_ns").as_int64());
  return times;
}

// Jitter: one connect per address ranks the edges by luck as much as by distance; the median of
// four ranks them nearer the truth. Loss: -max-loss drops the lossy edges and keeps the clean.
// Three runs in one lab, so all see the same network.
TEST(Ranking, SeveralConnectSamplesRankJitteredEdgesNearerTheTruthAndMaxLossDropsLossyOnes) {
  REQUIRE_LAB();
  const std::string script =
      "for pings in 1 4; do mkdir p$pings && (cd p$pings && quarlo -gui=false -speedtest 0 -explain -pings $pings) "
      "|| exit $?; done\n"
      "mkdir lossy && cd lossy && quarlo -gui=false -speedtest 0 -explain -pings 4 -max-loss 25\n";
  const auto run = runInLab("e2e-jitter", "e2e-jitter", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;

  std::vector<const TrueEdge*> jittered, lossy;
  for (const auto& e : run.edges) (e.lossPct > 0 ? lossy : jittered).push_back(&e);
  ASSERT_GE(jittered.size(), 8u);
  ASSERT_GE(lossy.size(), 2u);
  const auto rho = [&](const std::string& path) {
    const bj::object doc = outcomeFile(run, path);
    if (doc.empty()) return std::nan("");
    const auto times = connectTimes(doc);
    std::vector<double> measured, truth;
    for (const TrueEdge* e : jittered) {
      const auto it = times.find(e->ip + ":" + std::to_string(e->port));
      EXPECT_NE(it, times.end()) << path << ": a jittered edge was dropped: " << e->ip;
      if (it == times.end()) continue;
      measured.push_back(it->second);
      truth.push_back(e->rttMs);
    }
    return lab::spearman(measured, truth);
  };
  const double one = rho("p1/result/AS0-0-0.json"), four = rho("p4/result/AS0-0-0.json");
  std::printf("rank correlation of connect time and true RTT under jitter: -pings 1 %.3f, -pings 4 %.3f\n", one, four);
  EXPECT_GE(four, one - 0.05) << "the median of four samples ranks no worse than one sample";

  // Every kept object of the four-sample run gives its four samples; its delay is their median.
  const bj::object samplesDoc = outcomeFile(run, "p4/result/AS0-0-0.json");
  ASSERT_FALSE(samplesDoc.empty());
  for (const auto& v : samplesDoc.at("candidates").as_array()) {
    if (!v.at("kept").as_bool()) continue;
    const bj::array& samples = v.at("steps").at("connect_samples_ns").as_array();
    ASSERT_EQ(samples.size(), 4u) << endpoint(v.as_object());
    std::vector<std::int64_t> opened;
    for (const auto& s : samples)
      if (!s.is_null()) opened.push_back(s.as_int64());
    ASSERT_FALSE(opened.empty());
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(v.at("tcp_duration_ns").as_int64(), opened[(opened.size() - 1) / 2]) << endpoint(v.as_object());
  }

  // -max-loss 25: a clean edge loses none of its four connects and stays.
  const bj::object doc = outcomeFile(run, "lossy/result/AS0-0-0.json");
  ASSERT_FALSE(doc.empty());
  std::map<std::string, std::string> word;
  for (const auto& v : doc.at("candidates").as_array())
    word[endpoint(v.as_object())] = v.at("kept").as_bool() ? "kept" : std::string(v.at("reason").as_string());
  for (const TrueEdge* e : jittered) EXPECT_EQ(word[e->ip + ":" + std::to_string(e->port)], "kept") << e->ip;
  std::size_t droppedForLoss = 0, keptLossy = 0;
  for (const TrueEdge* e : lossy) {
    const std::string& w = word[e->ip + ":" + std::to_string(e->port)];
    droppedForLoss += w == "loss";
    keptLossy += w == "kept";
  }
  std::printf(
      "-max-loss 25 with -pings 4: of %zu edges losing %.0f %% of their packets, %zu dropped for loss, %zu "
      "for another reason, %zu kept; %zu of %zu clean edges kept\n",
      lossy.size(), lossy.front()->lossPct, droppedForLoss, lossy.size() - droppedForLoss - keptLossy, keptLossy,
      jittered.size(), jittered.size());
  EXPECT_LE(keptLossy, 1u) << "a lossy edge may, by luck, lose no connect";
  EXPECT_GE(droppedForLoss, 1u);
}

}  // namespace
}  // namespace quarlo::e2e
