// The version record, the comparison, the notice, and the lookup against canned replies.
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include "api_stand_in.hpp"
#include "app/startup.hpp"
#include "version/version.hpp"

using namespace quarlo;
using test::ApiServerTest;
using version::Version;

namespace {

const std::string kDownload = "\n最新版下载地址:https://" + std::string(settings::kDocsHost) + "/release/latest";

TEST(Version, BuiltInIs0_1_12) {
  EXPECT_EQ(version::kBuiltIn, (Version{0, 1, 12}));
  EXPECT_EQ(version::kBuiltIn.String(), "0.1.12");
  EXPECT_EQ((Version{10, 0, -1}.String()), "10.0.-1");
}

TEST(VersionNotice, Table) {
  struct Case {
    const char* what;
    Version reported;
    const char* error;  // the lookup's error text, or none
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"same", {0, 1, 12}, nullptr, "当前版本为:V0.1.12,最新版本:V0.1.12"},
      {"server older", {0, 1, 11}, nullptr, "当前版本为:V0.1.12,最新版本:V0.1.11"},
      {"server much older", {0, 0, 99}, nullptr, "当前版本为:V0.1.12,最新版本:V0.0.99"},
      {"patch newer", {0, 1, 13}, nullptr, "当前版本为:V0.1.12,最新版本:V0.1.13 " + kDownload},
      {"minor newer, patch lower", {0, 2, 0}, nullptr, "当前版本为:V0.1.12,最新版本:V0.2.0 " + kDownload},
      {"major newer", {1, 0, 0}, nullptr, "当前版本为:V0.1.12,最新版本:V1.0.0 " + kDownload},
      {"reported 0.0.0", {0, 0, 0}, nullptr, "当前版本为:V0.1.12,最新版本:VUnknown " + kDownload},
      {"lookup failed", {0, 0, 0}, "请求失败", "当前版本为:V0.1.12,最新版本:VUnknown " + kDownload},
      {"empty error text", {0, 0, 0}, "", "当前版本为:V0.1.12,最新版本:VUnknown " + kDownload},
  };
  for (const auto& c : cases) {
    const Expected<Version> latest = c.error ? Expected<Version>(fail(c.error)) : Expected<Version>(c.reported);
    EXPECT_EQ(app::versionNotice(version::checkAgainst(latest, version::kBuiltIn)), c.notice) << c.what;
  }
  const auto zero = version::checkAgainst(Version{0, 0, 0}, version::kBuiltIn);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "获取版本失败");
}

struct LookupCase {
  const char* what;
  int status;
  std::string body;
  Version version;
  std::optional<std::string> err;
  std::string printed;  // by the lookup, before the notice
  bool known;           // the notice names a version rather than "Unknown"
};

class VersionLookup : public ApiServerTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(VersionLookup, ReplyToVersionAndNotice) {
  const LookupCase& c = GetParam();
  serve(c.status, c.body);
  auto seen = capture(version::GetVersion(client()));
  EXPECT_EQ(seen.result.value, c.version) << c.what;
  EXPECT_EQ(seen.result.err, c.err) << c.what;
  EXPECT_EQ(seen.printed, c.printed) << c.what;
  EXPECT_EQ(server().requests().at(0).target, "/version");

  const std::string notice = test::runAwaitable(app::Version(client()));
  EXPECT_EQ(console().take(), c.printed) << c.what;
  EXPECT_EQ(notice.find("VUnknown") == std::string::npos, c.known) << c.what << ": " << notice;
}

INSTANTIATE_TEST_SUITE_P(
    Version, VersionLookup,
    testing::Values(
        LookupCase{"newer", 200, R"({"Major":0,"Minor":1,"Patch":13})", {0, 1, 13}, std::nullopt, "", true},
        LookupCase{"lower-case keys", 200, R"({"major":1,"minor":0,"patch":0})", {1, 0, 0}, std::nullopt, "", true},
        LookupCase{"missing member is 0", 200, R"({"Minor":3,"extra":[1,2]})", {0, 3, 0}, std::nullopt, "", true},
        LookupCase{
            "status is not looked at", 503, R"({"Major":0,"Minor":1,"Patch":12})", {0, 1, 12}, std::nullopt, "", true},
        LookupCase{"all zero", 200, R"({"Major":0,"Minor":0,"Patch":0})", {0, 0, 0}, std::nullopt, "", false},
        LookupCase{"error member", 200, R"({"error":"维护中"})", {}, "维护中", "", false},
        LookupCase{
            "err inside another value", 200, R"({"Major":0,"Minor":2,"Patch":0,"note":"terrible"})", {}, "", "", false},
        LookupCase{"not json without err", 200, "version 0.2.0", {}, "解析JSON失败", "解析JSON失败\n", false},
        LookupCase{"not json with err", 500, "internal error", {}, "未知错误", "解析JSON失败\n", false},
        LookupCase{"fraction", 200, R"({"Major":0.5})", {}, "解析JSON失败", "解析JSON失败\n", false},
        LookupCase{"string number", 200, R"({"Major":"1"})", {}, "解析JSON失败", "解析JSON失败\n", false},
        LookupCase{"empty body", 200, "", {}, "解析JSON失败", "解析JSON失败\n", false}),
    [](const testing::TestParamInfo<LookupCase>& info) {
      std::string n = info.param.what;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(ApiServerTest, UnreachableServerGivesUnknownQuietly) {
  useEndpoint(func::Srv{"127.0.4.2", 1, false});
  auto seen = capture(version::GetVersion(client()));
  EXPECT_EQ(seen.printed, "");
  ASSERT_TRUE(seen.result.err);
  EXPECT_EQ(seen.result.value, Version{});
  const std::string notice = test::runAwaitable(app::Version(client()));
  EXPECT_EQ(console().take(), "");
  EXPECT_EQ(notice, "当前版本为:V0.1.12,最新版本:VUnknown " + kDownload);
}

TEST_F(ApiServerTest, VersionRequestCarriesTheApiHeaders) {
  serve(200, R"({"Major":0,"Minor":1,"Patch":12})");
  (void)capture(version::GetVersion(client()));
  const auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "QUARLO/" + std::string(settings::kClientToken));
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header("Connection"), "keep-alive");
}

}  // namespace
