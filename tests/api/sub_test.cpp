// The subscription upload: the body byte for byte, and the reply.
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include <cmath>
#include <limits>

#include "api/api.hpp"
#include "api_stand_in.hpp"

using namespace quarlo;
using test::ApiServerTest;

namespace {

model::Result hongKong() {
  model::Result r;
  r.Ip = "198.51.100.7";
  r.Port = 443;
  r.SourcePort = 0;
  r.TLS = true;
  r.DataCenter = "HKG";
  r.Region = "Asia Pacific";
  r.Country = "HK";
  r.City = "Hong Kong";
  r.TcpDuration = 35000000;
  r.DownloadSpeed = 12.5;
  return r;
}

struct BodyCase {
  const char* what;
  std::vector<model::Result> results;
  std::string body;
};

std::vector<BodyCase> bodyCases() {
  model::Result zero = hongKong();
  zero.DownloadSpeed = 0;
  zero.TLS = false;
  zero.Port = 80;
  model::Result amp = hongKong();
  amp.Region = "Asia & <Pacific>";
  amp.City = "香港\xe2\x80\xa8";
  model::Result v6 = hongKong();
  v6.Ip = "2001:db8::7";
  v6.SourcePort = 8443;
  v6.DownloadSpeed = 2048.75;
  v6.TcpDuration = -1;
  const std::string hk =
      R"({"Ip":"198.51.100.7","Port":443,"SourcePort":0,"TLS":true,"DataCenter":"HKG","Region":"Asia Pacific",)"
      R"("Country":"HK","City":"Hong Kong","TcpDuration":35000000,"DownloadSpeed":12.5})";
  return {
      {"nothing selected", {}, "null"},
      {"one result", {hongKong()}, "[" + hk + "]"},
      {"speed zero has no point",
       {zero},
       R"([{"Ip":"198.51.100.7","Port":80,"SourcePort":0,"TLS":false,"DataCenter":"HKG","Region":"Asia Pacific",)"
       R"("Country":"HK","City":"Hong Kong","TcpDuration":35000000,"DownloadSpeed":0}])"},
      {"escapes",
       {amp},
       R"([{"Ip":"198.51.100.7","Port":443,"SourcePort":0,"TLS":true,"DataCenter":"HKG",)"
       R"("Region":"Asia \u0026 \u003cPacific\u003e","Country":"HK","City":"香港\u2028","TcpDuration":35000000,)"
       R"("DownloadSpeed":12.5}])"},
      {"two in order",
       {v6, hongKong()},
       R"([{"Ip":"2001:db8::7","Port":443,"SourcePort":8443,"TLS":true,"DataCenter":"HKG","Region":"Asia Pacific",)"
       R"("Country":"HK","City":"Hong Kong","TcpDuration":-1,"DownloadSpeed":2048.75},)" +
           hk + "]"},
  };
}

TEST_F(ApiServerTest, UploadBodiesByteForByte) {
  for (const auto& c : bodyCases()) {
    serve(200, R"({"uuid":"u1","ip":"x","sub_link":"abc123","updated_at":"2024-05-01T12:00:00Z"})");
    auto seen = capture(client().Sub(c.results));
    ASSERT_FALSE(seen.result.err) << c.what << ": " << *seen.result.err;
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST") << c.what;
    EXPECT_EQ(request.target, "/sub-" + std::string(settings::kSubToken) + "/ip") << c.what;
    EXPECT_EQ(request.body, c.body) << c.what;
    EXPECT_EQ(request.header("Content-Type"), "") << c.what;
    std::vector<std::string> names;
    for (const auto& h : request.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept", "Connection", "Content-Length"}))
        << c.what;
    EXPECT_EQ(request.header("Content-Length"), std::to_string(c.body.size())) << c.what;
  }
}

TEST_F(ApiServerTest, SpeedThatIsNotANumberIsNeverSent) {
  serve(200, R"({"sub_link":"abc"})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    model::Result r = hongKong();
    auto list = std::vector<model::Result>{hongKong(), r};
    list[1].DownloadSpeed = bad;
    auto seen = capture(client().Sub(list));
    EXPECT_EQ(seen.printed, "解析JSON失败\n");
    ASSERT_TRUE(seen.result.err);
    EXPECT_NE(seen.result.err->find("unsupported value"), std::string::npos) << *seen.result.err;
    EXPECT_EQ(seen.result.value.SubLink, "");
  }
  EXPECT_TRUE(server().requests().empty());
}

struct ReplyCase {
  const char* what;
  int status;
  std::string body;
  std::optional<std::string> err;
  std::string printed;
  std::string subLink;
};

TEST_F(ApiServerTest, UploadReplies) {
  const std::vector<ReplyCase> cases = {
      {"record", 200, R"({"uuid":"u1","ip":"1.2.3.4","sub_link":"abc123","updated_at":"2024-05-01T12:00:00+08:00"})",
       std::nullopt, "", "abc123"},
      {"record with 500", 500, R"({"sub_link":"abc123"})", std::nullopt, "", "abc123"},
      {"no sub_link", 200, R"({"uuid":"u1"})", std::nullopt, "", ""},
      {"keys ignore case", 200, R"({"SUB_LINK":"Q"})", std::nullopt, "", "Q"},
      {"time not rfc 3339", 200, R"({"sub_link":"abc","updated_at":"2024-05-01 12:00:00"})", "解析JSON失败",
       "解析JSON失败\n", ""},
      {"time a number", 200, R"({"sub_link":"abc","updated_at":1714560000})", "解析JSON失败", "解析JSON失败\n", ""},
      {"array", 200, R"([{"sub_link":"abc"}])", "解析JSON失败", "解析JSON失败\n", ""},
      {"empty body", 200, "", "解析JSON失败", "解析JSON失败\n", ""},
      {"err inside a value", 200, R"({"sub_link":"terra"})", "", "", ""},
      {"unknown member past a double", 200, R"({"sub_link":"abc","quota":1e400})", std::nullopt, "", "abc"},
      {"error reply", 200, R"({"err":"订阅已满"})", "订阅已满", "", ""},
      {"error reply beside a number past a double", 200, R"({"err":"订阅已满","retry":-1e400})", "订阅已满", "", ""},
      {"error page", 500, "server error", "未知错误", "解析JSON失败\n", ""},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    auto seen = capture(client().Sub({hongKong()}));
    EXPECT_EQ(seen.result.err, c.err) << c.what;
    EXPECT_EQ(seen.printed, c.printed) << c.what;
    EXPECT_EQ(seen.result.value.SubLink, c.subLink) << c.what;
    if (c.err) {
      EXPECT_TRUE(seen.result.value.UpdatedAt.isZero()) << c.what;
    }
  }
}

TEST_F(ApiServerTest, UploadReplyTimeIsKept) {
  serve(200, R"({"uuid":"u1","ip":"1.2.3.4","sub_link":"abc123","updated_at":"2024-05-01T12:00:00.25+08:00"})");
  auto seen = capture(client().Sub({hongKong()}));
  ASSERT_FALSE(seen.result.err);
  EXPECT_EQ(seen.result.value.Uuid, "u1");
  EXPECT_EQ(seen.result.value.IP, "1.2.3.4");
  EXPECT_EQ(net::formatRfc3339(seen.result.value.UpdatedAt), "2024-05-01T12:00:00.25+08:00");
}

TEST_F(ApiServerTest, UnreachableUploadPrintsAndKeepsItsOwnError) {
  useEndpoint(func::Srv{"127.0.4.2", 1, false});
  auto seen = capture(client().Sub({hongKong()}));
  EXPECT_EQ(seen.printed, "请求失败\n");
  ASSERT_TRUE(seen.result.err);
  EXPECT_NE(seen.result.err->find("refused"), std::string::npos) << *seen.result.err;
}

}  // namespace
