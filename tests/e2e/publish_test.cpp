// Publishing through the real binary: GOST services created on the first run and updated
// through the duplicate reply on the second, traffic through them to the best edges, and the
// subscription upload.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

namespace bj = boost::json;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string subPageUrl() {
  std::ifstream in(std::string(QUARLO_BUILD_DIR) + "/quarlo-settings.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(bj::parse(ss.str()).at("sub_page_url").as_string());
}

// The subscription code: the line after the success line.
std::string subCode(const std::string& out) {
  const auto l = lines(out);
  for (std::size_t i = 0; i + 2 < l.size(); ++i)
    if (l[i] == "订阅IP已更新,下方为订阅授权码") return l[i + 1];
  return "";
}

std::vector<std::string> nodeAddrs(const bj::value& state, const std::string& service) {
  std::vector<std::string> out;
  for (const auto& s : state.at("services").as_array()) {
    if (s.at("name").as_string() != service) continue;
    const auto& nodes = s.at("forwarder").at("nodes");
    if (nodes.is_null()) return out;
    for (const auto& n : nodes.as_array()) {
      EXPECT_EQ(n.at("name"), n.at("addr"));
      out.emplace_back(n.at("addr").as_string());
    }
  }
  return out;
}

TEST(Publish, GostServicesAreCreatedThenUpdatedAndCarryTrafficToTheBestEdges) {
  REQUIRE_LAB();
  const std::string script =
      "quarlo -gui=false -gost -sub > run1.txt; echo $? > run1.status\n"
      "cp result/AS0-0-0.csv run1.csv\n"
      "quarlo -gui=false -gost -sub > run2.txt; echo $? > run2.status\n"
      "h=$LAB_SPEEDTEST_HOST\n"
      "curl -sS --max-time 5 --resolve \"$h:3000:127.0.0.1\" \"https://$h:3000/cdn-cgi/trace\" > via-tls.txt 2>&1\n"
      "curl -sS --max-time 5 -H \"Host: $h\" http://127.0.0.1:3001/cdn-cgi/trace > via-plain.txt 2>&1\n"
      "curl -sS --max-time 5 --interface 198.18.0.1 -H \"Host: $h\" http://198.18.0.1:3001/cdn-cgi/trace > "
      "outsider.txt 2>&1\n"
      "true\n";
  const auto run = runInLab("e2e-gost", "e2e-basic", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(run.file("run1.status"), "0\n") << run.file("run1.txt");
  EXPECT_EQ(run.file("run2.status"), "0\n") << run.file("run2.txt");

  // The first run creates the admission and both services; the second is answered "already
  // exists" and updates each of them.
  const auto gost = lines(run.log("gost"));
  std::vector<std::string> api;
  for (const auto& l : gost)
    if (l.rfind("POST ", 0) == 0 || l.rfind("PUT ", 0) == 0) api.push_back(l);
  const std::vector<std::string> want = {
      "POST /config/admissions -> 200 {\"msg\":\"OK\"}",
      "POST /config/services -> 200 {\"msg\":\"OK\"}",
      "POST /config/services -> 200 {\"msg\":\"OK\"}",
      "POST /config/admissions -> 400 {\"code\":40002,\"msg\":\"admission quarlo-mordun-block-ip already exists\"}",
      "PUT /config/admissions/quarlo-mordun-block-ip -> 200 {\"msg\":\"OK\"}",
      "POST /config/services -> 400 {\"code\":40002,\"msg\":\"service quarlo-mordun-tls already exists\"}",
      "PUT /config/services/quarlo-mordun-tls -> 200 {\"msg\":\"OK\"}",
      "POST /config/services -> 400 {\"code\":40002,\"msg\":\"service quarlo-mordun-no-tls already exists\"}",
      "PUT /config/services/quarlo-mordun-no-tls -> 200 {\"msg\":\"OK\"}",
  };
  EXPECT_EQ(api, want);

  // The services forward to the second run's addresses of at least 2000 KB/s, best first.
  bool hasSpeed = false;
  const auto rows = run.csv("AS0-0-0.csv", &hasSpeed);
  ASSERT_TRUE(hasSpeed);
  std::vector<std::string> tls, plain;
  for (const auto& r : rows) {
    if (std::abs(r.speedMBs - 2000.0 / 1024) < 0.006)
      GTEST_SKIP() << "a speed on the threshold, rounded in the file: " << r.ip;
    if (r.speedMBs * 1024 >= 2000) (r.tls ? tls : plain).push_back(r.ip + ":" + std::to_string(r.port));
  }
  const bj::value state = bj::parse(run.file("lab/gost-state.json"));
  EXPECT_EQ(nodeAddrs(state, "quarlo-mordun-tls"), tls);
  EXPECT_EQ(nodeAddrs(state, "quarlo-mordun-no-tls"), plain);
  ASSERT_FALSE(tls.empty());
  ASSERT_FALSE(plain.empty());
  for (const auto& s : state.at("services").as_array()) {
    EXPECT_EQ(s.at("admissions"), bj::parse("[\"quarlo-mordun-block-ip\"]"));
    EXPECT_EQ(s.at("addr"), bj::value(s.at("name") == "quarlo-mordun-tls" ? ":3000" : ":3001"));
  }
  EXPECT_EQ(state.at("admissions"),
            bj::parse("[{\"name\":\"quarlo-mordun-block-ip\",\"whitelist\":true,\"matchers\":"
                      "[\"10.0.0.0/8\",\"172.16.0.0/12\",\"192.168.0.0/16\",\"127.0.0.0/8\"]}]"));

  // A request through each service reaches the best edge of its kind; a client outside the
  // admitted networks is turned away.
  const TrueEdge* bestTls = nullptr;
  const TrueEdge* bestPlain = nullptr;
  for (const auto& r : rows) {
    if (r.tls && !bestTls) bestTls = run.edge(r.ip, r.port);
    if (!r.tls && !bestPlain) bestPlain = run.edge(r.ip, r.port);
  }
  ASSERT_TRUE(bestTls && bestPlain);
  EXPECT_NE(run.file("via-tls.txt").find("colo=" + bestTls->colo + "\n"), std::string::npos) << run.file("via-tls.txt");
  EXPECT_NE(run.file("via-plain.txt").find("colo=" + bestPlain->colo + "\n"), std::string::npos)
      << run.file("via-plain.txt");
  EXPECT_GT(countLines(run.log("gost"), "quarlo-mordun-tls: 127.0.0.1 -> " + tls.front()), 0u);
  EXPECT_GT(countLines(run.log("gost"), "refused 198.18.0.1 by admission"), 0u);
  EXPECT_EQ(run.file("outsider.txt").find("colo="), std::string::npos);

  // The subscription: uploaded on both runs, the same code shown each time.
  const std::string code = subCode(run.file("run1.txt"));
  EXPECT_FALSE(code.empty()) << run.file("run1.txt");
  EXPECT_EQ(subCode(run.file("run2.txt")), code);
  EXPECT_EQ(countLines(run.file("run2.txt"), "前往 " + subPageUrl() + " 生成订阅"), 1u) << run.file("run2.txt");
  EXPECT_EQ(countLines(run.log("api-api1"), "\"POST /sub-"), 2u);
}

TEST(Publish, OlderDuplicateTextAlsoLeadsToAnUpdateAndNoSpeedMeansNoNodes) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-gost-legacy", "e2e-gost-legacy",
                            {"sh", "-c",
                             "quarlo -gui=false -speedtest 0 -gost > run1.txt; echo $? > run1.status\n"
                             "quarlo -gui=false -speedtest 0 -gost > run2.txt; echo $? > run2.status\n"});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(run.file("run2.status"), "0\n") << run.file("run2.txt");
  const std::string gost = run.log("gost");
  EXPECT_EQ(countLines(gost, "POST /config/services -> 400 {\"code\":40002,\"msg\":\"object duplicated\"}"), 2u)
      << gost;
  EXPECT_EQ(countLines(gost, "PUT /config/services/quarlo-mordun-tls -> 200 {\"msg\":\"OK\"}"), 1u) << gost;
  EXPECT_EQ(countLines(gost, "PUT /config/services/quarlo-mordun-no-tls -> 200 {\"msg\":\"OK\"}"), 1u) << gost;
  EXPECT_EQ(countLines(gost, "PUT /config/admissions/quarlo-mordun-block-ip -> 200 {\"msg\":\"OK\"}"), 1u) << gost;
  // Without measured speeds no address reaches 2000 KB/s: both services carry no nodes.
  const bj::value state = bj::parse(run.file("lab/gost-state.json"));
  for (const auto& s : state.at("services").as_array())
    EXPECT_TRUE(s.at("forwarder").at("nodes").is_null()) << bj::serialize(s);
  EXPECT_EQ(state.at("services").as_array().size(), 2u);
}

}  // namespace
}  // namespace quarlo::e2e
