// The dialogue from the catalogues to the publishing steps, against an API stand-in, CDN edge
// stand-ins and a GOST stand-in, with the real engine in between.
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>

#include "api/gost/gost.hpp"
#include "dialogue_fixture.hpp"
#include "gost_standin.hpp"

namespace quarlo::test {
namespace {

namespace fs = std::filesystem;
using menu::Ending;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "IP地址,端口,回源端口,TLS,数据中心,地区,国家,城市,TCP延迟(ms)";

std::string closedBase() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.6.2"), 0});
  return std::to_string(probe.local_endpoint().port());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
    out.push_back(text.substr(pos, end - pos));
  return out;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether this process holds `path` open right now.
bool heldOpen(const fs::path& path) {
  const auto wanted = fs::absolute(path).lexically_normal();
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == wanted) return true;
  }
  return false;
}

// Codes are the server's text: a code carrying an escape sequence is shown without it.
TEST_F(DialogueTest, CataloguesReachTheTerminalWithoutControlCharacters) {
  api().route("/iata", replyWith(200, R"(["HKG","\u001b]0;owned\u0007"])"));
  options_.iata = "HKG";
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_NE(printed.find("HKG \xEF\xBF\xBD]0;owned\xEF\xBF\xBD\n"), std::string::npos) << printed;
}

TEST_F(DialogueTest, UnattendedOpenFilterRunsThroughToTheResultFile) {
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_EQ(printed.substr(0, kCatalogueText.size()), kCatalogueText);  // no prompt follows
  EXPECT_EQ(printed.find(kPrompt), std::string::npos);
  EXPECT_TRUE(endsWith(printed, "成功创建./result文件夹\n")) << printed;
  EXPECT_EQ(api().seen(),
            (std::vector<std::string>{"GET /as", "GET /port", "GET /iata", "GET /ip?ASN=0&Port=0&IATA=0"}));

  const auto rows = lines(read("result/AS0-0-0.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kBom + kHeader);
  std::set<std::string> addresses;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    const auto firstComma = row.find(',');
    addresses.insert(row.substr(0, firstComma));
    // Port, source port, TLS, location; nine columns, no speed.
    EXPECT_NE(row.find(",40000,false,HKG,Asia Pacific,HK,Hong Kong,"), std::string::npos) << row;
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 8) << row;
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.7.1", "127.0.7.2"}));
}

TEST_F(DialogueTest, InteractiveInputChoosesTheFilter) {
  options_.gui = true;
  options_.asn = 64500;  // the options' filter is not used when typing
  const auto [ending, printed] = run("13335 443 HKG and the rest\n");
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_EQ(printed.substr(0, kCatalogueText.size() + kPrompt.size()), kCatalogueText + kPrompt);
  EXPECT_EQ(api().seen().at(3), "GET /ip?ASN=13335&Port=443&IATA=HKG");
  EXPECT_TRUE(fs::exists("result/AS13335-443-HKG.csv"));
}

TEST_F(DialogueTest, CatalogueFailuresAreFatalAndStopTheFetching) {
  struct Case {
    const char* path;
    TestReply reply;
    std::string printed;
    std::size_t requests;
  } cases[] = {
      {"/as", replyWith(200, R"({"err":"db down"})"), "获取ASN信息失败,五秒后关闭\n错误信息: db down\n", 1},
      {"/port", replyWith(503, "<html>error</html>"), "获取端口信息失败,五秒后关闭\n错误信息: 未知错误\n", 2},
      {"/iata", replyWith(200, "[1]"), "解析JSON失败\n获取IATA信息失败,五秒后关闭\n错误信息: 解析JSON失败\n", 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    freshApi();  // each case counts its own requests
    api().route(c.path, c.reply);
    const auto [ending, printed] = run();
    EXPECT_EQ(ending, Ending::Fatal);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(api().seen().size(), c.requests);
  }
}

TEST_F(DialogueTest, AnUnreachableServerIsAFatalCatalogueFailure) {
  useEndpoint(func::Srv{"127.0.6.2", std::stoll(closedBase()), false});
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Fatal);
  const auto out = lines(printed);
  ASSERT_EQ(out.size(), 3u) << printed;
  EXPECT_EQ(out[0], "请求失败");
  EXPECT_EQ(out[1], "获取ASN信息失败,五秒后关闭");
  EXPECT_EQ(out[2].rfind("错误信息: Get \"http://127.0.6.2:", 0), 0u) << out[2];
}

TEST_F(DialogueTest, InputThatCannotBeReadIsFatal) {
  options_.gui = true;
  const std::string inputs[] = {"64500 443\n", "", "abc 443 HKG\n", "\n13335 443 HKG\n", std::string("\0\0\0", 3)};
  for (const auto& typed : inputs) {
    SCOPED_TRACE(testing::PrintToString(typed));
    const auto [ending, printed] = run(typed);
    EXPECT_EQ(ending, Ending::Fatal);
    EXPECT_EQ(printed, kCatalogueText + kPrompt + "输入错误,五秒后关闭\n");
  }
  for (const auto& seen : api().seen()) EXPECT_NE(seen.rfind("GET /ip", 0), 0u);
}

TEST_F(DialogueTest, ARefusedFilterNamesOnlyTheFirstFailingCheck) {
  api().route("/iata", replyWith(200, R"(["HKG","LAX","../../tmp/x"])"));
  const std::string shownIata = "\nIATA信息：\nHKG LAX ../../tmp/x\n";
  const std::string shown = kCatalogueText.substr(0, kCatalogueText.find("\nIATA")) + shownIata;
  struct Case {
    model::Options filter;
    std::string line;
  };
  auto filter = [](std::int64_t asn, std::int64_t port, std::string iata) {
    model::Options o;
    o.asn = asn;
    o.port = port;
    o.iata = std::move(iata);
    return o;
  };
  const Case cases[] = {
      {filter(64500, 443, "HKG"), "ASN不存在,输入错误,五秒后关闭"},
      {filter(64500, 8443, "XXX"), "ASN不存在,输入错误,五秒后关闭"},
      {filter(13335, 8443, "HKG"), "端口不存在,输入错误,五秒后关闭"},
      {filter(0, 0, "hkg"), "IATA不存在,输入错误,五秒后关闭"},
      {filter(0, 0, "00"), "IATA不存在,输入错误,五秒后关闭"},
      {filter(0, 0, "../../tmp/x"), "IATA不存在,输入错误,五秒后关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " for " + c.filter.iata);
    options_.asn = c.filter.asn;
    options_.port = c.filter.port;
    options_.iata = c.filter.iata;
    const auto [ending, printed] = run();
    EXPECT_EQ(ending, Ending::Fatal);
    EXPECT_EQ(printed, shown + c.line + "\n");
  }
  for (const auto& seen : api().seen()) EXPECT_NE(seen.rfind("GET /ip", 0), 0u);
  EXPECT_FALSE(fs::exists("result"));
}

TEST_F(DialogueTest, ACandidateQueryFailureIsFatal) {
  api().route("/ip", replyWith(200, R"({"err":"too busy"})"));
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Fatal);
  EXPECT_EQ(printed, kCatalogueText + "获取IP信息失败,五秒后关闭\n错误信息: too busy\n");
}

TEST_F(DialogueTest, NoCandidatesEndsWithTheAreaLine) {
  struct Case {
    std::int64_t asn, port;
    std::string iata, reply, line;
  } cases[] = {
      {13335, 443, "HKG", "[]", "在 AS13335 Port:443 IATA:HKG 区域中无IP,五秒后程序退出"},
      {0, 443, "0", "null", "在  Port:443 区域中无IP,五秒后程序退出"},
      {0, 0, "0", "[]", "在  区域中无IP,五秒后程序退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    options_.asn = c.asn;
    options_.port = c.port;
    options_.iata = c.iata;
    api().route("/ip", replyWith(200, c.reply));
    const auto [ending, printed] = run();
    EXPECT_EQ(ending, Ending::Fatal);
    EXPECT_EQ(printed, kCatalogueText + c.line + "\n");
  }
  EXPECT_FALSE(fs::exists("result"));
}

TEST_F(DialogueTest, WhenNoAddressPassesTheDialogueEndsFatally) {
  const std::string port = closedBase();
  api().route("/ip", replyWith(200, R"([{"ip":"127.0.6.2","port":)" + port + R"(,"tls":false}])"));
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Fatal);
  EXPECT_TRUE(endsWith(printed, "没有可用IP\n   所有IP均无效,五秒后关闭\n")) << printed;
  EXPECT_FALSE(fs::exists("result"));
}

TEST_F(DialogueTest, AnEngineErrorEndsTheDialogueNormallyWithoutFileOrPublishing) {
  fs::remove("locations.json");
  api().route("/locations", replyWith(500, "down"));
  GostStandIn gost;
  options_.gost = true;
  options_.gostApi = gost.base();
  options_.sub = true;
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_FALSE(fs::exists("result"));
  EXPECT_TRUE(gost.requests().empty());
  for (const auto& seen : api().seen()) EXPECT_NE(seen, "POST " + kSubPath);
  EXPECT_TRUE(endsWith(printed, "请求失败\n")) << printed;  // the engine's error text, as one line
}

TEST_F(DialogueTest, PublishingFollowsTheFileWhileItIsStillOpen) {
  auto& o = options_;
  o.speedtest = 2;
  o.gost = true;
  o.sub = true;
  GostStandIn gost;
  o.gostApi = gost.base();
  bool fileHeldAtUpload = false;
  api().onRequest([&](const TestRequest& r) {
    if (r.target == kSubPath) fileHeldAtUpload = heldOpen("result/AS0-0-0.csv");
  });

  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_TRUE(fileHeldAtUpload);
  EXPECT_FALSE(heldOpen("result/AS0-0-0.csv"));

  // Both edges measured fast over loopback: ten columns, and both become plain-service nodes.
  const auto rows = lines(read("result/AS0-0-0.csv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kBom + kHeader + ",速度(MB/s)");
  auto reqs = gost.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/config/admissions");
  EXPECT_NE(reqs[1].body.find(R"("name":"quarlo-mordun-tls","addr":":3000")"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("nodes":null)"), std::string::npos);
  EXPECT_NE(reqs[2].body.find(R"("name":"quarlo-mordun-no-tls","addr":":3001")"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("127.0.7.1:" + std::to_string(edgePorts()[0])), std::string::npos) << reqs[2].body;
  EXPECT_NE(reqs[2].body.find("127.0.7.2:" + std::to_string(edgePorts()[1])), std::string::npos) << reqs[2].body;

  const auto uploads = api().requests();
  ASSERT_EQ(uploads.back().target, kSubPath);
  EXPECT_EQ(uploads.back().body.front(), '[');
  EXPECT_NE(uploads.back().body.find(R"("Ip":"127.0.7.1")"), std::string::npos);
  EXPECT_NE(uploads.back().body.find(R"("Ip":"127.0.7.2")"), std::string::npos);

  EXPECT_TRUE(endsWith(printed,
                       "{\"msg\":\"OK\"}\n{\"msg\":\"OK\"}\n{\"msg\":\"OK\"}\n"
                       "订阅IP已更新,下方为订阅授权码\nCODE-123\n前往 " +
                           std::string(settings::kSubPageUrl) + " 生成订阅\n"))
      << printed;
}

TEST_F(DialogueTest, PublishingFailuresNeverStopTheRun) {
  auto& o = options_;
  o.gost = true;
  o.gostApi = "http://127.0.6.2:" + closedBase();
  o.sub = true;
  api().route(kSubPath, replyWith(200, R"({"err":"quota"})"));
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  const auto out = lines(printed);
  ASSERT_GE(out.size(), 7u);
  // Three GOST calls, each failing twice over (the client's line and the step's), then the upload.
  for (std::size_t i = out.size() - 7; i < out.size() - 1; ++i)
    EXPECT_NE(out[i].find("127.0.6.2"), std::string::npos) << out[i];
  EXPECT_EQ(out.back(), "更新订阅IP失败");
  EXPECT_EQ(api().seen().back(), "POST " + kSubPath);
}

TEST_F(DialogueTest, AResultFileThatCannotBeOpenedSkipsPublishing) {
  std::ofstream("result") << "a file, not a folder";
  GostStandIn gost;
  auto& o = options_;
  o.gost = true;
  o.gostApi = gost.base();
  o.sub = true;
  const auto [ending, printed] = run();
  EXPECT_EQ(ending, Ending::Returned);
  EXPECT_TRUE(endsWith(printed, "./result文件夹已存在\nopen ./result/AS0-0-0.csv: Not a directory\n")) << printed;
  EXPECT_TRUE(gost.requests().empty());
  EXPECT_NE(api().seen().back(), "POST " + kSubPath);
}

}  // namespace
}  // namespace quarlo::test
