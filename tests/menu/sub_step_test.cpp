#include <build_settings.hpp>

#include "dialogue_fixture.hpp"
#include "menu/sub_step.hpp"

namespace quarlo::test {
namespace {

model::Result measured(std::string ip, double speed) {
  model::Result r;
  r.Ip = std::move(ip);
  r.Port = 443;
  r.DataCenter = "HKG";
  r.TcpDuration = 1'000'000;
  r.DownloadSpeed = speed;
  return r;
}

class SubStep : public ::testing::Test {
 protected:
  void SetUp() override { api_.emplace(); }
  void TearDown() override { api_.reset(); }
  // Publishes with the speed floor `subLimit_`.
  std::string publish(const std::vector<model::Result>& results) {
    const api::Client client(api_->endpoint(), console_.console);
    runAwaitable(menu::publishSubscription(results, subLimit_, client));
    return console_.take();
  }
  ApiStandIn& api() { return *api_; }

  std::int64_t subLimit_ = 0;

 private:
  CapturedConsole console_;
  std::optional<ApiStandIn> api_;
};

const std::string kPage = std::string(settings::kSubPageUrl);

TEST_F(SubStep, ShowsTheCodeAndWhereToUseIt) {
  api().route(kSubPath, replyWith(500, R"({"uuid":"u","sub_link":"CODE-9","updated_at":"2024-05-01T10:00:00Z"})"));
  EXPECT_EQ(publish({measured("104.16.1.1", 3000)}),
            "订阅IP已更新,下方为订阅授权码\nCODE-9\n前往 " + kPage + " 生成订阅\n");
  api().route(kSubPath, replyWith(200, R"({"uuid":"u"})"));
  EXPECT_EQ(publish({measured("104.16.1.1", 3000)}), "订阅IP已更新,下方为订阅授权码\n\n前往 " + kPage + " 生成订阅\n");
}

TEST_F(SubStep, AFailedUploadSaysSoAndNothingMore) {
  struct Case {
    TestReply reply;
    std::string printed;
  } cases[] = {
      {replyWith(200, R"({"err":"quota exceeded"})"), "更新订阅IP失败\n"},
      {replyWith(200, "<html>server error</html>"), "解析JSON失败\n更新订阅IP失败\n"},
      {replyWith(200, R"({"sub_link":5})"), "解析JSON失败\n更新订阅IP失败\n"},
  };
  for (const auto& c : cases) {
    api().route(kSubPath, c.reply);
    EXPECT_EQ(publish({measured("104.16.1.1", 3000)}), c.printed) << c.reply.body;
  }
}

// Which results go up, by -sub-limit; the upload is made even when none qualifies.
TEST_F(SubStep, UploadsTheResultsAtOrAboveTheLimit) {
  api().route(kSubPath, replyWith(200, R"({"sub_link":"C"})"));
  const std::vector<model::Result> ranked = {measured("104.16.1.1", 2500), measured("104.16.1.2", 2000),
                                             measured("104.16.1.3", 1999.99), measured("104.16.1.4", 0)};
  struct Case {
    std::int64_t limit;
    std::vector<std::string> sent;  // addresses in the body, in order; none: the body is null
  } cases[] = {
      {0, {"104.16.1.1", "104.16.1.2", "104.16.1.3", "104.16.1.4"}},
      {-5, {"104.16.1.1", "104.16.1.2", "104.16.1.3", "104.16.1.4"}},
      {2000, {"104.16.1.1", "104.16.1.2"}},
      {1'000'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    subLimit_ = c.limit;
    publish(ranked);
    const auto body = api().requests().back().body;
    if (c.sent.empty()) {
      EXPECT_EQ(body, "null");
      continue;
    }
    std::size_t at = 0;
    for (const auto& ip : c.sent) {
      at = body.find("\"Ip\":\"" + ip + "\"", at);
      ASSERT_NE(at, std::string::npos) << ip << " in " << body;
    }
    EXPECT_EQ(static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')), c.sent.size());
  }
  EXPECT_EQ(api().requests().size(), 4u);
}

}  // namespace
}  // namespace quarlo::test
