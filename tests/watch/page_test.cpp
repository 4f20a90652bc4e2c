// The watch page and its charts, read as text: what a browser is handed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "model/messages.hpp"
#include "watch/page.hpp"
#include "watch/svg.hpp"

using namespace quarlo;
using namespace quarlo::watch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// 2026-12-01T12:30:00Z.
const SystemTime kNow = SystemTime(std::chrono::seconds(1796083200 + 12 * 3600 + 1800));

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The <figure> with that id, or "" when the page has none.
std::string figure(const std::string& page, std::string_view id) {
  const auto start = page.find("<figure id=\"" + std::string(id) + "\"");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</figure>", start) - start);
}

PublishedEdge edge(std::string ip, std::int64_t port) { return PublishedEdge{std::move(ip), port, true, 30, 2048}; }

// UTC everywhere in these tests, so local hours are the file's hours.
class WatchPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) ::setenv("TZ", savedTz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> savedTz_;
};

TEST_F(WatchPage, EscapesEveryTextFromOutside) {
  const std::string hostile = "<script>alert(1)</script><img src=x onerror=\"alert(2)\">'&";
  History history("/nonexistent/h.csv");
  (void)history.append({Sample{kNow - 1h, "check", hostile, 443, 30, 2048}}, kNow);
  PageData data{kNow, hostile, {edge(hostile, 443)}, {Change{kNow, {hostile}, {hostile + ":443"}, hostile}}, &history};
  const std::string page = watchPage(data);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("onerror=\""), std::string::npos);
  const std::string escaped =
      "&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=&quot;alert(2)&quot;&gt;&#39;&amp;";
  // The title, the table, the legends and tooltips of four charts, the reason and both sets.
  EXPECT_GE(count(page, escaped), 2u + 1u + 4u * 2u + 3u);
}

TEST_F(WatchPage, OneChartPerKindWithALinePerPublishedEdge) {
  History history("/nonexistent/h.csv");
  std::vector<Sample> samples;
  // Edge 1: five hours of the last day, and one hour just before it that the day chart leaves out.
  for (int h : {0, 1, 2, 7, 23})
    samples.push_back({kNow - std::chrono::hours(h), "check", "198.19.1.1", 443, 20 + h, 1024});
  samples.push_back({kNow - 30h, "check", "198.19.1.1", 443, 99, 512});
  // Edge 2: connect times alone (no speed test); edge 3: nothing at all.
  samples.push_back({kNow - 3h, "check", "2001:2::2", 8443, 40, std::nullopt});
  (void)history.append(samples, kNow);
  PageData data{
      kNow, "AS0-0-0", {edge("198.19.1.1", 443), edge("2001:2::2", 8443), edge("198.19.1.3", 80)}, {}, &history};
  const std::string page = watchPage(data);

  for (const char* id : {"day-connect", "day-speed", "hour-connect", "hour-speed"}) {
    const std::string fig = figure(page, id);
    ASSERT_FALSE(fig.empty()) << id;
    EXPECT_EQ(count(page, std::string("<figure id=\"") + id + "\""), 1u) << id;
    EXPECT_EQ(count(fig, "<svg"), 1u) << id;
    EXPECT_EQ(count(fig, "<g class=\"series\""), 3u) << id;
    EXPECT_EQ(count(fig, "<li>"), 3u) << id;  // the legend
    EXPECT_NE(fig.find("[2001:2::2]:8443"), std::string::npos) << id;
  }
  // One point per hour with data: the hour 30 h ago is outside the day, not outside the history.
  EXPECT_EQ(count(figure(page, "day-connect"), "<circle"), 5u + 1u);
  EXPECT_EQ(count(figure(page, "day-speed"), "<circle"), 5u);
  EXPECT_EQ(count(figure(page, "hour-connect"), "<circle"), 6u + 1u);
  EXPECT_EQ(count(figure(page, "hour-speed"), "<circle"), 6u);
  // Hours 0, 1 and 2 before 12:30 are one run; 7 and 23 stand alone.
  EXPECT_EQ(count(figure(page, "day-speed"), " L"), 2u);
}

TEST_F(WatchPage, AnEmptyHistoryShowsPlaceholders) {
  History empty("/nonexistent/h.csv");
  const History* const histories[] = {nullptr, &empty};
  for (const History* history : histories) {
    for (const bool published : {false, true}) {
      PageData data{kNow, "AS0-0-0", {}, {}, history};
      if (published) data.published = {edge("198.19.1.1", 443)};
      const std::string page = watchPage(data);
      EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
      EXPECT_TRUE(page.ends_with("</html>\n"));
      EXPECT_EQ(count(page, "<svg"), 0u);
      EXPECT_EQ(count(page, "<figure id="), 4u);
      EXPECT_EQ(count(page, msg::kWatchPageNoData), 4u);
      EXPECT_EQ(count(page, msg::kWatchPageNoChanges), 1u);
      EXPECT_EQ(count(page, msg::kWatchPageNothingPublished), published ? 0u : 1u);
    }
  }
}

TEST_F(WatchPage, ListsTheChangesNewestFirstWithLocalTimes) {
  ::setenv("TZ", "<+08>-8", 1);
  ::tzset();
  PageData data{kNow, "AS0-0-0", {edge("198.19.1.2", 443)}, {}, nullptr};
  data.changes.push_back({kNow - 2h, {}, {"198.19.1.1:443"}, "首次发布"});
  data.changes.push_back({kNow - 1h, {"198.19.1.1:443"}, {"198.19.1.2:443"}, "198.19.1.1:443 速度降至基准的 20%"});
  const std::string page = watchPage(data);
  const auto newest = page.find("速度降至基准"), oldest = page.find("首次发布");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(oldest, std::string::npos);
  EXPECT_LT(newest, oldest);
  EXPECT_NE(page.find("2026-12-01 19:30:00"), std::string::npos);  // 11:30 UTC at +08
  EXPECT_NE(page.find("2026-12-01 20:30:00 (UTC+0800)"), std::string::npos);
  EXPECT_EQ(count(page, "<code>198.19.1.1:443</code>"), 2u);
  EXPECT_EQ(count(page, std::string(msg::kWatchPageBefore)), 2u);
}

TEST_F(WatchPage, LoadsNothingFromElsewhere) {
  History history("/nonexistent/h.csv");
  (void)history.append({Sample{kNow, "check", "198.19.1.1", 443, 30, 2048}}, kNow);
  const std::string page = watchPage({kNow, "AS0-0-0", {edge("198.19.1.1", 443)}, {}, &history});
  for (const char* reference : {"src=", "href=", "url(", "@import", "<script", "<link"})
    EXPECT_EQ(page.find(reference), std::string::npos) << reference;
  // The one address in the page is the SVG namespace, which is a name, not a request.
  EXPECT_EQ(count(page, "http"), count(page, "xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(page.find("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"), std::string::npos);
}

TEST_F(WatchPage, IsWrittenWholeOrNotAtAll) {
  const fs::path dir = fs::temp_directory_path() / ("quarlo-watch-page-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const PageData data{kNow, "AS0-0-0", {}, {}, nullptr};
  const std::string path = (dir / "AS0-0-0.watch.html").string();
  ASSERT_TRUE(writeWatchPage(path, data));
  std::ostringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_EQ(written.str(), watchPage(data));
  const Status failed = writeWatchPage((dir / "missing" / "p.html").string(), data);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(std::string(msg::kWatchPageUnwritable) + "open " + (dir / "missing").string()))
      << failed.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no scratch left
  fs::remove_all(dir);
  EXPECT_EQ(watchPageFileName("./result/AS0-0-0.csv"), "./result/AS0-0-0.watch.html");
}

TEST(SvgLineChart, JoinsNeighboursBreaksAtGapsAndRoundsTheAxis) {
  struct Case {
    std::vector<std::optional<double>> values;
    std::size_t moves, lines;
  } cases[] = {
      {{1.0, 2.0, 3.0}, 1, 2},
      {{1.0, std::nullopt, 3.0}, 2, 0},
      {{std::nullopt, 2.0, 3.0, std::nullopt, 5.0, 6.0}, 2, 2},
      {{std::nullopt, std::nullopt, 4.0}, 1, 0},
  };
  for (const auto& c : cases) {
    LineChart chart{std::vector<std::string>(c.values.size()), {{"e", c.values}}};
    const auto svg = svgLineChart(chart);
    ASSERT_TRUE(svg);
    const auto d = svg->find(" d=\"");
    ASSERT_NE(d, std::string::npos);
    const std::string path = svg->substr(d, svg->find('"', d + 4) - d);
    EXPECT_EQ(count(path, "M"), c.moves) << path;
    EXPECT_EQ(count(path, "L"), c.lines) << path;
  }
  // Nothing to draw: no chart, whatever the series.
  EXPECT_FALSE(svgLineChart({{"a", "b"}, {{"e", {std::nullopt, std::nullopt}}}}));
  EXPECT_FALSE(svgLineChart({{"a", "b"}, {}}));

  struct Axis {
    double largest;
    std::vector<std::string> ticks;
  } axes[] = {
      {37, {">0<", ">10<", ">20<", ">30<", ">40<"}},
      {100, {">0<", ">50<", ">100<"}},
      {0.9, {">0.0<", ">0.5<", ">1.0<"}},
      {0, {">0.0<", ">0.5<"}},  // all zero: still an axis to stand on
  };
  for (const auto& a : axes) {
    const auto svg = svgLineChart({{"", ""}, {{"e", {0.0, a.largest}}}});
    ASSERT_TRUE(svg);
    std::size_t from = 0;
    for (const auto& tick : a.ticks) {
      const auto at = svg->find(tick, from);
      EXPECT_NE(at, std::string::npos) << a.largest << " " << tick;
      from = at == std::string::npos ? from : at;
    }
    EXPECT_EQ(count(*svg, "text-anchor=\"end\">"), a.ticks.size()) << a.largest;
  }
}

}  // namespace
