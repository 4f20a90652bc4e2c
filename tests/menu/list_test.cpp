// A run from the user's own list (-f): reading the list, then the run straight to the engine,
// against CDN edge stand-ins, with an API stand-in that only the location table and -sub may ask.
#include <filesystem>

#include "dialogue_fixture.hpp"
#include "menu/list.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::test {
namespace {

namespace fs = std::filesystem;
using menu::Ending;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
    out.push_back(text.substr(pos, end - pos));
  return out;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ListTest : public DialogueTest {
 protected:
  // "127.0.7.1:PORT" for the fixture's i-th edge.
  std::string edge(std::size_t i) const {
    return "127.0.7." + std::to_string(i + 1) + ":" + std::to_string(edgePorts()[i]);
  }

  struct Loaded {
    int status = -1;  // -1: the list was accepted
    std::vector<model::IpInfo> candidates;
    std::string printed;
  };
  Loaded load(const std::string& listText) {
    std::istringstream in(listText);
    auto got = menu::loadList(options_, in, captured().console);
    Loaded out;
    if (got) out.candidates = std::move(*got);
    else out.status = got.error();
    out.printed = captured().take();
    return out;
  }

  struct ListRun {
    Ending ending;
    std::string printed;
    int serversFound = 0;
  };
  ListRun runList(const std::string& listText) {
    options_.list = "-";
    auto loaded = load(listText);
    EXPECT_EQ(loaded.status, -1) << loaded.printed;
    ListRun out;
    menu::FindServer find = [this, &out]() -> boost::asio::awaitable<api::Client> {
      ++out.serversFound;
      co_return api::Client(api().endpoint(), captured().console);
    };
    out.ending =
        runAwaitable(menu::runList(std::move(loaded.candidates), options_, std::move(find), captured().console));
    out.printed = loaded.printed + captured().take();
    return out;
  }
};

TEST_F(ListTest, ResultFileIsNamedAfterTheList) {
  const std::pair<std::string, std::string> cases[] = {
      {"-", "./result/list-stdin.csv"},
      {"edges.txt", "./result/list-edges.txt.csv"},
      {"/home/me/lists/my edges (2).txt", "./result/list-myedges2.txt.csv"},
      {"../up/AS0-0-0", "./result/list-AS0-0-0.csv"},
      {"列表_v2-final.list", "./result/list-_v2-final.list.csv"},
      {"dir/", "./result/list-.csv"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(menu::listResultFileName(path), name) << path;
}

TEST_F(ListTest, ListIsReadWithTheOptionsPortAndSample) {
  options_.list = "-";
  options_.port = 8080;
  options_.sample = 2;
  const auto got = load("127.0.9.1\n127.0.9.2:2053\n127.0.9.8/30 tls\n");
  ASSERT_EQ(got.status, -1) << got.printed;
  EXPECT_EQ(got.printed, "地址列表: 4 个地址待检测\n");
  std::vector<std::string> seen;
  for (const auto& c : got.candidates)
    seen.push_back(c.IP + ":" + std::to_string(c.Port) + (c.Tls ? " tls" : " plain"));
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.9.1:8080 plain", "127.0.9.2:2053 tls", "127.0.9.9:8080 tls",
                                            "127.0.9.10:8080 tls"}));
  options_.port = 0;  // 0 means 443
  EXPECT_TRUE(load("127.0.9.1\n").candidates.at(0).Tls);
  EXPECT_EQ(load("127.0.9.1\n").candidates.at(0).Port, 443);
}

TEST_F(ListTest, ListsThatAreRefused) {
  struct Case {
    std::string list;
    std::int64_t port;
    std::string printed;
  };
  const Case cases[] = {
      {"# nothing yet\n\n", 0, "地址列表中没有地址,未进行任何检测\n"},
      {"", 0, "地址列表中没有地址,未进行任何检测\n"},
      {"127.0.9.1\n", 65536, "-port 须为 0 到 65535 (列表中未写端口的地址使用它,0 即 443)\n"},
      {"127.0.9.1\n", -1, "-port 须为 0 到 65535 (列表中未写端口的地址使用它,0 即 443)\n"},
      {"127.0.9.1\nnot-an-address\n127.0.9.2 tls\n127.0.9.3 fast\n", 0,
       "地址列表第 2 行有误: \"not-an-address\" is not an address, address:port or CIDR block\n"
       "地址列表第 4 行有误: unknown word \"fast\" (an address may be followed by tls, plain and asn=N)\n"
       "地址列表有误,未进行任何检测\n"},
      {"a\nb\nc\nd\ne\nf\ng\n127.0.9.1\n", 0,
       "地址列表第 1 行有误: \"a\" is not an address, address:port or CIDR block\n"
       "地址列表第 2 行有误: \"b\" is not an address, address:port or CIDR block\n"
       "地址列表第 3 行有误: \"c\" is not an address, address:port or CIDR block\n"
       "地址列表第 4 行有误: \"d\" is not an address, address:port or CIDR block\n"
       "地址列表第 5 行有误: \"e\" is not an address, address:port or CIDR block\n"
       "另有 2 行有误\n"
       "地址列表有误,未进行任何检测\n"},
      // The list's own text reaches the terminal without its control characters.
      {"127.0.9.1 \xC2\x9B"
       "31m\n",
       0,
       "地址列表第 1 行有误: unknown word \"\xEF\xBF\xBD"
       "31m\" (an address may be followed by tls, plain and "
       "asn=N)\n地址列表有误,未进行任何检测\n"},
  };
  options_.list = "-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    options_.port = c.port;
    const auto got = load(c.list);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.printed, c.printed);
  }
}

TEST_F(ListTest, ListFromAFile) {
  std::ofstream("mine.txt") << "127.0.9.1:2096\n";
  options_.list = "mine.txt";
  auto got = load("127.0.9.2\n");  // standard input is not read
  ASSERT_EQ(got.candidates.size(), 1u);
  EXPECT_EQ(got.candidates[0].IP, "127.0.9.1");

  options_.list = "missing.txt";
  got = load("");
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.printed, "无法打开地址列表: missing.txt: No such file or directory\n");
}

TEST_F(ListTest, RunGoesStraightToTheEngineWithoutTheServer) {
  options_.gui = true;  // no dialogue whatever -gui says
  const auto run = runList("# my edges\n" + edge(0) + "\n" + edge(1) + "   # the second\n" + edge(0) + "\n");
  EXPECT_EQ(run.ending, Ending::Returned);
  EXPECT_EQ(run.serversFound, 0);
  EXPECT_TRUE(api().seen().empty());
  EXPECT_EQ(run.printed.find("线路检测"), std::string::npos);
  EXPECT_EQ(run.printed.find(kPrompt), std::string::npos);
  EXPECT_EQ(lines(run.printed).at(0), "地址列表: 2 个地址待检测");

  const auto rows = lines(read("result/list-stdin.csv"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 1; i < rows.size(); ++i)
    EXPECT_NE(rows[i].find(",40000,false,HKG,Asia Pacific,HK,Hong Kong,"), std::string::npos) << rows[i];
}

TEST_F(ListTest, WithoutALocationFileTheServerIsFoundOnceForItAndTheUpload) {
  fs::remove("locations.json");
  const std::string table = R"([{"iata":"HKG","cca2":"HK","region":"Asia Pacific","city":"Hong Kong"}])";
  api().route("/locations", replyWith(200, table));
  options_.sub = true;
  const auto run = runList(edge(0) + "\n");
  EXPECT_EQ(run.ending, Ending::Returned);
  EXPECT_EQ(run.serversFound, 1);
  EXPECT_EQ(api().seen(), (std::vector<std::string>{"GET /locations", "POST " + kSubPath}));
  EXPECT_EQ(read("locations.json"), table);
  EXPECT_NE(read("result/list-stdin.csv").find(",HKG,Asia Pacific,HK,Hong Kong,"), std::string::npos);
}

TEST_F(ListTest, WithoutAnyLocationTableRowsKeepTheirDataCentre) {
  fs::remove("locations.json");
  api().route("/locations", replyWith(500, "down"));
  const auto run = runList(edge(0) + "\n" + edge(1) + "\n");
  EXPECT_EQ(run.ending, Ending::Returned);
  EXPECT_EQ(run.serversFound, 1);
  EXPECT_EQ(countOf(run.printed, "无法获取数据中心位置表,地区、国家和城市列留空: "), 1u) << run.printed;
  EXPECT_FALSE(fs::exists("locations.json"));
  const auto rows = lines(read("result/list-stdin.csv"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(",false,HKG,,,,"), std::string::npos) << rows[i];
}

TEST_F(ListTest, IataKeepsOnlyTheAddressesOfThatDataCentre) {
  FakeEdge lax;
  lax.colo = "LAX";
  const auto laxPort = edges().add("127.0.7.3", lax);
  const std::string list = edge(0) + "\n" + edge(1) + "\n127.0.7.3:" + std::to_string(laxPort) + "\n";
  options_.iata = "LAX";
  options_.asn = 64500;  // no meaning for a list
  auto run = runList(list);
  EXPECT_EQ(run.ending, Ending::Returned);
  auto rows = lines(read("result/list-stdin.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].substr(0, 10), "127.0.7.3,");

  options_.iata = "NRT";
  run = runList(list);
  EXPECT_EQ(run.ending, Ending::Fatal);
  EXPECT_NE(run.printed.find("没有可用IP\n   所有IP均无效,五秒后关闭\n"), std::string::npos) << run.printed;
}

}  // namespace
}  // namespace quarlo::test
