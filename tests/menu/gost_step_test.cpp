#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/gost/gost.hpp"
#include "console.hpp"
#include "gost_standin.hpp"
#include "menu/gost_step.hpp"
#include "run.hpp"

using namespace quarlo;
using namespace quarlo::menu;
using quarlo::test::DuplicateForm;
using quarlo::test::GostStandIn;
using quarlo::test::runAwaitable;

namespace {

model::Result fast(std::string ip, std::int64_t port, bool tls, double speed) {
  model::Result r;
  r.Ip = std::move(ip);
  r.Port = port;
  r.TLS = tls;
  r.DataCenter = "HKG";
  r.TcpDuration = 10'000'000;
  r.DownloadSpeed = speed;
  return r;
}

std::vector<std::string> nodeAddrs(const model::Services& s) {
  std::vector<std::string> out;
  for (const auto& n : s.Forwarder.Nodes) {
    EXPECT_EQ(n.Name, n.Addr);
    out.push_back(n.Addr);
  }
  return out;
}

TEST(GostServices, ChoosesFromTwoThousandKilobytesAndSplitsByTls) {
  const std::vector<model::Result> ranked = {
      fast("104.16.1.1", 443, true, 9000),   fast("104.16.1.2", 80, false, 8000),
      fast("2001:db8::5", 2053, true, 2000), fast("104.16.1.3", 443, true, 1999.99),
      fast("104.16.1.4", 8080, false, 2500), fast("104.16.1.5", 443, true, 0),
  };
  const auto s = gostServices(ranked, "8443", "3001");
  EXPECT_EQ(nodeAddrs(s.tls), (std::vector<std::string>{"104.16.1.1:443", "2001:db8::5:2053"}));
  EXPECT_EQ(nodeAddrs(s.plain), (std::vector<std::string>{"104.16.1.2:80", "104.16.1.4:8080"}));
  EXPECT_EQ(
      gost::encodeServices(s.tls),
      R"({"name":"quarlo-mordun-tls","addr":":8443","admissions":["quarlo-mordun-block-ip"],)"
      R"("handler":{"type":"tcp"},"listener":{"type":"tcp"},"forwarder":{"nodes":[)"
      R"({"name":"104.16.1.1:443","addr":"104.16.1.1:443"},{"name":"2001:db8::5:2053","addr":"2001:db8::5:2053"}]}})");
  EXPECT_EQ(s.plain.Name, "quarlo-mordun-no-tls");
  EXPECT_EQ(s.plain.Addr, ":3001");
}

TEST(GostServices, PortTextsAreUsedAsTyped) {
  const auto s = gostServices({}, "127.0.0.1:3000", "");
  EXPECT_EQ(s.tls.Addr, ":127.0.0.1:3000");
  EXPECT_EQ(s.plain.Addr, ":");
  EXPECT_TRUE(s.tls.Forwarder.Nodes.empty());
}

class GostStep : public ::testing::Test {
 protected:
  // Publishes with the default listening ports to GOST at `gostApi_`.
  std::string publish(const std::vector<model::Result>& results) {
    runAwaitable(
        publishToGost(results, gost::Client(gostApi_, console_.console), "3000", "3001", EmptyService::Publish));
    return console_.take();
  }

  std::string gostApi_;

 private:
  test::CapturedConsole console_;
};

TEST_F(GostStep, PublishesTheAdmissionThenBothServices) {
  GostStandIn gost;
  gostApi_ = gost.base();
  const std::vector<model::Result> ranked = {fast("104.16.1.1", 443, true, 3000), fast("104.16.1.2", 80, false, 2000)};
  EXPECT_EQ(publish(ranked), "{\"msg\":\"OK\"}\n{\"msg\":\"OK\"}\n{\"msg\":\"OK\"}\n");
  const auto expected = gostServices(ranked, "3000", "3001");
  auto reqs = gost.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /config/admissions");
  EXPECT_EQ(reqs[0].body, gost::kAdmissionDocument);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /config/services");
  EXPECT_EQ(reqs[1].body, gost::encodeServices(expected.tls));
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /config/services");
  EXPECT_EQ(reqs[2].body, gost::encodeServices(expected.plain));
}

// Without speed measurement nothing qualifies; a second run still replaces the published nodes
// with none, so a proxy never keeps forwarding to addresses of an earlier run.
TEST_F(GostStep, ASecondRunWithoutSpeedsClearsTheNodes) {
  for (auto form : {DuplicateForm::Legacy, DuplicateForm::Current}) {
    GostStandIn gost(form);
    gostApi_ = gost.base();
    const std::vector<model::Result> measured = {fast("104.16.1.1", 443, true, 3000),
                                                 fast("104.16.1.2", 80, false, 3000)};
    const std::vector<model::Result> unmeasured = {fast("104.16.1.1", 443, true, 0), fast("104.16.1.2", 80, false, 0)};
    publish(measured);
    publish(unmeasured);
    auto reqs = gost.requests();
    ASSERT_EQ(reqs.size(), 9u);
    const char* second[] = {"POST /config/admissions", "PUT /config/admissions/quarlo-mordun-block-ip",
                            "POST /config/services",   "PUT /config/services/quarlo-mordun-tls",
                            "POST /config/services",   "PUT /config/services/quarlo-mordun-no-tls"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(reqs[3 + i].method + " " + reqs[3 + i].target, second[i]);
    EXPECT_NE(reqs[6].body.find(R"("nodes":null)"), std::string::npos);
    EXPECT_NE(reqs[8].body.find(R"("nodes":null)"), std::string::npos);
  }
}

TEST_F(GostStep, EveryFailureIsPrintedAndTheNextCallStillMade) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string base = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  gostApi_ = base;
  const std::string out = publish({fast("104.16.1.1", 443, true, 3000)});
  // Each of the three calls: the client's line, then the step's line with the same text.
  std::vector<std::string> lines;
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(out.substr(pos, end - pos));
  ASSERT_EQ(lines.size(), 6u) << out;
  const char* paths[] = {"/config/admissions", "/config/services", "/config/services"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[2 * i], lines[2 * i + 1]);
    EXPECT_NE(lines[2 * i].find(base + paths[i] + "\""), std::string::npos) << lines[2 * i];
  }
}

}  // namespace
