// The subscription page and the feed's other forms, through the real front on both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "forwarding_store.hpp"
#include "model/forms.hpp"
#include "net/json.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/lookup_limiter.hpp"
#include "server/front/access_log.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

std::string header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h.value;
  return "";
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expectPageHeaders(const Response& r) {
  const std::string csp = header(r, "Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'sha256-"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(r, "X-Frame-Options"), "DENY");
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
}

// A data-centre code, region and city as a hostile edge (or uploader) could send them, each
// within its length bound.
constexpr std::string_view kHostileUpload =
    R"([{"Ip":"104.16.0.1","Port":443,"SourcePort":51234,"TLS":true,"DataCenter":"<i>&'\"",)"
    R"("Region":"<script>window.canary=1</script>","Country":"HK","City":"<img src=x onerror=\"window.canary=2\">'&",)"
    R"("TcpDuration":35000000,"DownloadSpeed":2048.5},)"
    R"({"Ip":"2606:4700::1","Port":2053,"TLS":false,"DataCenter":"NRT","Region":"Asia Pacific","Country":"JP",)"
    R"("City":"Tokyo","TcpDuration":41000000,"DownloadSpeed":12}])";

class PageTest : public ServerTest {
 protected:
  std::string uploadHostile() {
    auto up = httpPost(uploadUrl(), std::string(kHostileUpload));
    EXPECT_EQ(up.status, 200) << up.body;
    model::SubInfo info;
    auto v = net::json::parse(up.body);
    EXPECT_TRUE(v && model::decodeSubInfo(*v, info)) << up.body;
    return info.SubLink;
  }
  Response lookUp(const std::string& code) {
    return httpPost(url("/subscribe"), "code=" + code, {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
};

TEST_P(PageTest, TheCodeShowsTheFeedItsQrCodeAndTheNodesEscaped) {
  serve();
  const std::string code = uploadHostile();

  auto form = httpGet(url("/subscribe"));
  ASSERT_EQ(form.status, 200);
  expectPageHeaders(form);
  EXPECT_NE(form.body.find("method=\"post\""), std::string::npos);

  auto page = lookUp(code);
  ASSERT_EQ(page.status, 200) << page.body;
  expectPageHeaders(page);
  // The feed address is the copy target and the QR code's text.
  const std::string feed = url("/sub/" + code);
  EXPECT_NE(page.body.find("id=\"feed\" readonly value=\"" + feed + "\""), std::string::npos);
  EXPECT_NE(page.body.find("<svg"), std::string::npos);
  // Best first, every field shown, every uploaded text inert.
  const auto first = page.body.find("104.16.0.1"), second = page.body.find("2606:4700::1");
  EXPECT_LT(first, second);
  EXPECT_EQ(count(page.body, "<tr class=\"node\">"), 2u);
  EXPECT_NE(page.body.find("&lt;script&gt;window.canary=1&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;i&gt;&amp;&#39;&quot;"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;img src=x onerror=&quot;window.canary=2&quot;&gt;&#39;&amp;"), std::string::npos);
  EXPECT_NE(page.body.find("Asia Pacific / JP / Tokyo"), std::string::npos);
  EXPECT_NE(page.body.find("35 ms"), std::string::npos);
  EXPECT_NE(page.body.find("2048.5 KB/s"), std::string::npos);
  EXPECT_EQ(count(page.body, "<script"), 1u);  // the page's own, allowed by its hash
  EXPECT_EQ(page.body.find("onerror=\""), std::string::npos);

  // The code was posted: the log holds the page's path and never the code.
  for (const auto& line : server_->log()) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

TEST_P(PageTest, WrongCodesAllLookAbsentAndGuessingIsSlowedPerAddress) {
  serve();
  const std::string code = uploadHostile();
  std::string absent;
  std::string unknown = code;
  unknown.back() = unknown.back() == '0' ? '1' : '0';
  for (const std::string& wrong :
       {unknown, std::string("nothex"), std::string(), code.substr(1), std::string("%3Cscript%3E")}) {
    SCOPED_TRACE(wrong);
    auto r = lookUp(wrong);
    EXPECT_EQ(r.status, 404);
    expectPageHeaders(r);
    if (absent.empty()) absent = r.body;
    EXPECT_EQ(r.body, absent);  // nothing tells a well-formed unknown code from nonsense
  }
  // 5 wrong so far from 127.0.0.1; the limit is 20 per window, shared with the feed.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(httpGet(url("/sub/" + unknown)).status, 404);
  // Past the bound wrong codes are refused, on the page and the feed alike...
  EXPECT_EQ(lookUp(unknown).status, 429);
  EXPECT_EQ(httpGet(url("/sub/" + unknown)).status, 429);
  EXPECT_EQ(httpGet(url("/sub/nothex")).status, 429);
  // ... but the right code is still served: wrong codes fetched by some other page in this
  // user's browser cannot lock them out of their own feed.
  EXPECT_EQ(lookUp(code).status, 200);
  EXPECT_EQ(httpGet(url("/sub/" + code)).status, 200);
  // Another address is not held up by this one's guessing.
  auto other = requestFrom("127.0.0.2", server_->port(), "POST", "/subscribe", "code=" + code,
                           "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(requestFrom("127.0.0.3", server_->port(), "GET", "/sub/" + code).status, 200);
}

// Counts the reads of a subscription by its code.
class CountingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::size_t lookups() const { return lookups_; }
  Expected<std::optional<server::StoredSubscription>> subscription(const std::string& s) override {
    ++lookups_;
    return ForwardingStore::subscription(s);
  }

 private:
  std::atomic<std::size_t> lookups_{0};
};

// Two instances on one database, as PostgreSQL allows (one on SQLite, which has one instance): a
// code stored through one is served by the other to a client past its bound, and that client's
// wrong codes cost the database nothing once the instance holds the live codes.
TEST_P(PageTest, PastTheBoundWrongCodesAreRefusedFromMemoryAndRightOnesServedByEveryInstance) {
  CountingStore counting(*store_);
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  RunningServer second(counting, options);
  const std::uint16_t port = second.port();
  const std::uint16_t uploadPort = GetParam() == Backend::Postgres ? serve().port() : port;
  auto uploaded = [&](const std::string& from, const std::string& ip) {
    auto r = requestFrom(from, uploadPort, "POST", "/sub-" + std::string(kTestSubToken) + "/ip",
                         R"([{"Ip":")" + ip + R"(","Port":443}])");
    EXPECT_EQ(r.status, 200) << r.body;
    model::SubInfo info;
    auto v = net::json::parse(r.body);
    EXPECT_TRUE(v && model::decodeSubInfo(*v, info)) << r.body;
    return info.SubLink;
  };
  const std::string code = uploaded("127.0.0.8", "10.0.0.8");
  std::string unknown = code;
  unknown.back() = unknown.back() == '0' ? '1' : '0';
  for (int i = 0; i < 20; ++i) EXPECT_EQ(requestFrom("127.0.0.7", port, "GET", "/sub/" + unknown).status, 404);
  // Once the instance has heard of the code, a guesser past the bound gets it served...
  EXPECT_TRUE(eventually([&] { return requestFrom("127.0.0.7", port, "GET", "/sub/" + code).status == 200; }));
  // ... and, once it holds the live codes, its wrong guesses are refused without a read.
  EXPECT_TRUE(eventually([&] {
    const std::size_t before = counting.lookups();
    return requestFrom("127.0.0.7", port, "GET", "/sub/" + unknown).status == 429 && counting.lookups() == before;
  }));
  const std::size_t before = counting.lookups();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(requestFrom("127.0.0.7", port, "GET", "/sub/" + unknown).status, 429);
  EXPECT_EQ(counting.lookups(), before);
  // A new code is heard of too.
  const std::string next = uploaded("127.0.0.9", "10.0.0.9");
  EXPECT_TRUE(eventually([&] { return requestFrom("127.0.0.7", port, "GET", "/sub/" + next).status == 200; }));
  second.stop();
}

TEST_P(PageTest, TheFeedComesAsLinesJsonOrCsv) {
  serve();
  const std::string code = uploadHostile();
  auto lines = httpGet(url("/sub/" + code));
  EXPECT_EQ(lines.body, "104.16.0.1:443\n[2606:4700::1]:2053\n");
  auto json = httpGet(url("/sub/" + code + "?format=json"));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(header(json, "Content-Type"), "application/json");
  std::vector<model::Result> nodes;
  auto v = net::json::parse(json.body);
  ASSERT_TRUE(v) << json.body;
  ASSERT_TRUE(v->is_array());
  ASSERT_EQ(v->get_array().size(), 2u);
  EXPECT_EQ(v->get_array()[0].at("Region").as_string(), "<script>window.canary=1</script>");
  EXPECT_EQ(v->get_array()[0].at("DataCenter").as_string(), "<i>&'\"");
  EXPECT_EQ(json.body.find('<'), std::string::npos) << "escaped where it is shown: " << json.body;
  EXPECT_EQ(v->get_array()[1].at("City").as_string(), "Tokyo");
  auto csv = httpGet(url("/sub/" + code + "?format=csv"));
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(header(csv, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv.body.find("\r\n2606:4700::1,2053,0,false,NRT,Asia Pacific,JP,Tokyo,41000000,12\r\n"), std::string::npos)
      << csv.body;
  for (const char* bad : {"?format=xml", "?format=", "?json", "?format=json&x=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(httpGet(url("/sub/" + code + bad)).status, 400);
  }
  // A feed reply is never taken for a page.
  EXPECT_EQ(header(json, "X-Content-Type-Options"), "nosniff");
}

TEST_P(PageTest, TheFeedAddressUsesThePublicUrlWhenGiven) {
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.config.publicUrl = "https://sub.example.com";
  serve(std::move(options));
  const std::string code = uploadHostile();
  auto page = lookUp(code);
  EXPECT_NE(page.body.find("value=\"https://sub.example.com/sub/" + code + "\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, PageTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST(Page, ACodeTypedIntoTheQueryIsNotLogged) {
  EXPECT_EQ(server::loggableTarget("/subscribe?code=0123abcd"), "/subscribe?***");
  EXPECT_EQ(server::loggableTarget("/SUBSCRIBE/?0123abcd"), "/SUBSCRIBE/?***");
  EXPECT_EQ(server::loggableTarget("/subscribe"), "/subscribe");
}

TEST(Page, QrCodesAreMadeForLongAddressesToo) {
  const std::string svg = server::qrSvg("https://sub.example.com/sub/" + std::string(48, 'a'));
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 60);
  EXPECT_NE(svg.find("<path fill=\"#000\" d=\"M"), std::string::npos);
  EXPECT_EQ(server::qrSvg(std::string(8000, 'a')), "");  // past what a symbol holds
}

TEST(LookupLimiter, CountsWrongCodesPerClientWithinAWindow) {
  using namespace std::chrono_literals;
  server::LookupLimiter limiter({.misses = 3, .window = 60s, .counts = 2});
  const auto t0 = server::LookupLimiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allowed("a", t0));
    limiter.missed("a", t0 + 1s);
  }
  EXPECT_FALSE(limiter.allowed("a", t0 + 59s));
  EXPECT_TRUE(limiter.allowed("b", t0 + 59s));
  EXPECT_TRUE(limiter.allowed("a", t0 + 61s));  // the window has passed
  // Memory stays bounded: past the number of clients the oldest count goes.
  for (int i = 0; i < 3; ++i) limiter.missed("c", t0 + 62s);
  for (int i = 0; i < 3; ++i) limiter.missed("d", t0 + 63s);
  for (int i = 0; i < 3; ++i) limiter.missed("e", t0 + 64s);
  EXPECT_TRUE(limiter.allowed("c", t0 + 65s));
  EXPECT_FALSE(limiter.allowed("d", t0 + 65s));
  EXPECT_FALSE(limiter.allowed("e", t0 + 65s));
}

TEST(LookupLimiter, Ipv6GuessesCountPerSlash64AndPerSlash48) {
  using namespace std::chrono_literals;
  server::LookupLimiter limiter({.misses = 2, .window = 60s, .counts = 100, .networkMisses = 5});
  const auto t0 = server::LookupLimiter::Clock::time_point{} + 1h;
  // Privacy addresses of one /64 share its count.
  limiter.missed("2001:db8:1:1::1", t0);
  limiter.missed("2001:db8:1:1:ffff::2", t0);
  EXPECT_FALSE(limiter.allowed("2001:db8:1:1::3", t0));
  // Hopping to the next /64s of the /48 does not start afresh: the /48 has its own bound.
  limiter.missed("2001:db8:1:2::1", t0);
  limiter.missed("2001:db8:1:3::1", t0);
  EXPECT_TRUE(limiter.allowed("2001:db8:1:4::1", t0));  // 4 of the /48's 5
  limiter.missed("2001:db8:1:4::1", t0);
  EXPECT_FALSE(limiter.allowed("2001:db8:1:ff::1", t0));
  EXPECT_TRUE(limiter.allowed("2001:db8:2::1", t0));  // another /48
  EXPECT_TRUE(limiter.allowed("2001:db8:1:ff::1", t0 + 61s));
  // IPv4 counts per address, a mapped address as the same one.
  limiter.missed("192.0.2.1", t0);
  limiter.missed("::ffff:192.0.2.1", t0);
  EXPECT_FALSE(limiter.allowed("192.0.2.1", t0));
  EXPECT_TRUE(limiter.allowed("192.0.2.2", t0));
}

TEST(LookupLimiter, ACountStartedAgainIsForgottenLastAndTheTableStaysBounded) {
  using namespace std::chrono_literals;
  server::LookupLimiter limiter({.misses = 1, .window = 60s, .counts = 2});
  const auto t0 = server::LookupLimiter::Clock::time_point{} + 1h;
  limiter.missed("192.0.2.1", t0);
  limiter.missed("192.0.2.2", t0 + 30s);
  limiter.missed("192.0.2.1", t0 + 61s);  // its window passed: counted afresh, now the newest
  limiter.missed("192.0.2.3", t0 + 62s);  // the table is full: .2 is the oldest and goes
  EXPECT_FALSE(limiter.allowed("192.0.2.1", t0 + 62s));
  EXPECT_TRUE(limiter.allowed("192.0.2.2", t0 + 62s));
  EXPECT_FALSE(limiter.allowed("192.0.2.3", t0 + 62s));
  for (int i = 0; i < 1000; ++i) limiter.missed("198.51.100." + std::to_string(i % 250), t0 + 63s + i * 1ms);
  EXPECT_LE(limiter.remembered(), 2u);
}

}  // namespace
}  // namespace quarlo::test
