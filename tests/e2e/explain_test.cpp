// -explain through the real binary: every candidate's outcome against the faults the lab
// injected, the result file's rows against the kept objects, the bytes against the lab's count,
// and a download target that answers 403.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <map>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

namespace bj = boost::json;

bj::object outcomeFile(const LabOutput& run, const std::string& name) {
  const std::string text = run.file("result/" + name);
  boost::system::error_code ec;
  bj::value doc = bj::parse(text, ec);
  if (ec || !doc.is_object()) {
    ADD_FAILURE() << name << " is no JSON object: " << text.substr(0, 200);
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
  const bj::object doc = outcomeFile(run, "AS0-0-0.json");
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
  const bj::object doc = outcomeFile(run, "AS0-0-0.json");
  ASSERT_FALSE(doc.empty());
  for (const auto& v : doc.at("candidates").as_array()) {
    EXPECT_EQ(v.at("download").at("status").as_int64(), 403) << endpoint(v.as_object());
    EXPECT_EQ(v.at("download").at("failure").as_string(), "status-403") << endpoint(v.as_object());
  }
}

}  // namespace
}  // namespace quarlo::e2e
