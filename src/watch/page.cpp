#include "watch/page.hpp"

#include <ctime>

#include "menu/result_file.hpp"
#include "model/messages.hpp"
#include "net/hostport.hpp"
#include "net/html.hpp"
#include "net/os.hpp"
#include "watch/svg.hpp"

namespace quarlo::watch {

namespace {

using net::escapeHtml;

constexpr std::int64_t kDayHours = 24;
// Every this many hours an x tick gets its label: four labels fit a phone's width.
constexpr std::int64_t kLabelEvery = 6;

// Phone first: one column, nothing wider than the screen (long IPv6 addresses wrap); the charts
// sit side by side where there is room.
constexpr std::string_view kStyle = R"(
*{box-sizing:border-box}
body{margin:0;background:#f3f4f6;color:#1f2937;
font:15px/1.5 system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif}
main{max-width:960px;margin:0 auto;padding:10px}
header{padding:6px 4px}
h1{font-size:20px;margin:0}
.sub{margin:2px 0 0;color:#6b7280;font-size:13px;overflow-wrap:anywhere}
section{background:#fff;border-radius:10px;padding:12px;margin:10px 0;box-shadow:0 1px 3px rgba(0,0,0,.08)}
h2{font-size:17px;margin:0 0 8px}
h3{font-size:15px;margin:14px 0 6px;color:#374151}
table{width:100%;border-collapse:collapse;font-size:14px}
th,td{padding:6px 4px;text-align:left;border-bottom:1px solid #e5e7eb;vertical-align:top}
th{font-weight:600;color:#4b5563;font-size:13px}
.num{text-align:right;white-space:nowrap}
.addr,code{overflow-wrap:anywhere;word-break:break-all}
.swatch{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:6px;vertical-align:-1px}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,340px),1fr));gap:4px 16px}
figure{margin:0 0 8px;min-width:0}
figcaption{font-size:14px;font-weight:600;color:#374151}
svg.chart{display:block;width:100%;height:auto}
.legend{list-style:none;margin:2px 0 0;padding:0;display:flex;flex-wrap:wrap;gap:2px 14px;font-size:12px}
.legend li{overflow-wrap:anywhere;min-width:0}
.empty{color:#6b7280;margin:6px 0}
.changes{list-style:none;margin:0;padding:0}
.changes li{border-left:3px solid #0072b2;padding:2px 0 2px 10px;margin:0 0 12px}
.when{font-size:13px;color:#6b7280}
.reason{margin:2px 0;overflow-wrap:anywhere}
.set{font-size:13px;overflow-wrap:anywhere}
.set .label{color:#6b7280;margin-right:6px}
.set code{background:#f3f4f6;border-radius:4px;padding:0 4px;margin-right:4px;font-size:12px}
)";

enum class Measure { Connect, Speed };

std::string text(std::string_view s) { return std::string(s); }

std::string localTime(SystemTime time, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  char buf[64];
  if (::localtime_r(&t, &local) == nullptr || std::strftime(buf, sizeof buf, format, &local) == 0) return "";
  return buf;
}

// In the unit the page shows: ms, or MB/s as in the result file.
std::optional<double> measured(const Bucket& bucket, Measure measure) {
  if (measure == Measure::Connect) return bucket.meanConnectMs();
  const auto speed = bucket.meanSpeedKiBs();
  return speed ? std::optional(*speed / 1024) : std::nullopt;
}

std::string edgeName(const PublishedEdge& edge) { return net::joinHostPort(edge.ip, edge.port); }

// One line per published edge over the hours of the last day, the current hour last.
LineChart lastDayChart(const PageData& data, Measure measure) {
  LineChart chart;
  const std::int64_t last = hourOf(data.now);
  for (std::int64_t i = 0; i < kDayHours; ++i) {
    const bool labelled = (kDayHours - 1 - i) % kLabelEvery == 0;
    chart.slotLabels.push_back(labelled ? localTime(hourStart(last - kDayHours + 1 + i), "%H:%M") : "");
  }
  for (const auto& edge : data.published) {
    ChartSeries series{edgeName(edge), std::vector<std::optional<double>>(kDayHours)};
    const HourlyBuckets* hours = data.history ? data.history->buckets({edge.ip, edge.port}) : nullptr;
    for (std::int64_t i = 0; hours && i < kDayHours; ++i)
      if (const auto found = hours->find(last - kDayHours + 1 + i); found != hours->end())
        series.values[i] = measured(found->second, measure);
    chart.series.push_back(std::move(series));
  }
  return chart;
}

// One line per published edge over the local hours 0-23, each the mean of the whole history.
LineChart hourOfDayChart(const PageData& data, Measure measure) {
  LineChart chart;
  for (std::int64_t h = 0; h < kDayHours; ++h)
    chart.slotLabels.push_back(
        h % kLabelEvery == 0 || h == kDayHours - 1 ? std::to_string(h) + text(msg::kWatchPageHourSuffix) : "");
  for (const auto& edge : data.published) {
    ChartSeries series{edgeName(edge), std::vector<std::optional<double>>(kDayHours)};
    if (data.history) {
      const auto day = data.history->byLocalHour({edge.ip, edge.port});
      for (std::int64_t h = 0; h < kDayHours; ++h) series.values[h] = measured(day[h], measure);
    }
    chart.series.push_back(std::move(series));
  }
  return chart;
}

std::string swatch(std::size_t index) {
  return "<span class=\"swatch\" style=\"background:" + text(seriesColour(index)) + "\"></span>";
}

std::string figure(std::string_view id, std::string_view caption, const LineChart& chart,
                   const std::vector<PublishedEdge>& published) {
  std::string html = "<figure id=\"" + text(id) + "\"><figcaption>" + text(caption) + "</figcaption>";
  const auto svg = svgLineChart(chart);
  if (!svg) return html + "<p class=\"empty\">" + text(msg::kWatchPageNoData) + "</p></figure>";
  html += *svg + "<ul class=\"legend\">";
  for (std::size_t i = 0; i < published.size(); ++i)
    html += "<li>" + swatch(i) + escapeHtml(edgeName(published[i])) + "</li>";
  return html + "</ul></figure>";
}

std::string publishedSection(const PageData& data) {
  std::string html = "<section id=\"published\"><h2>" + text(msg::kWatchPagePublished) + "</h2>";
  if (data.published.empty())
    return html + "<p class=\"empty\">" + text(msg::kWatchPageNothingPublished) + "</p></section>";
  html += "<table><thead><tr><th>" + text(msg::kWatchPageAddress) + "</th><th class=\"num\">" +
          text(msg::kWatchPagePort) + "</th><th>" + text(msg::kWatchPageTls) + "</th><th class=\"num\">" +
          text(msg::kWatchPageConnect) + "</th><th class=\"num\">" + text(msg::kWatchPageSpeed) +
          "</th></tr></thead><tbody>";
  for (std::size_t i = 0; i < data.published.size(); ++i) {
    const PublishedEdge& edge = data.published[i];
    html += "<tr><td class=\"addr\">" + swatch(i) + escapeHtml(edge.ip) + "</td><td class=\"num\">" +
            std::to_string(edge.port) + "</td><td>" + text(edge.tls ? msg::kWatchPageYes : msg::kWatchPageNo) +
            "</td><td class=\"num\">" + (edge.connectMs ? std::to_string(*edge.connectMs) : "-") +
            "</td><td class=\"num\">" + (edge.speedKiBs ? menu::speedText(*edge.speedKiBs) : "-") + "</td></tr>";
  }
  return html + "</tbody></table></section>";
}

std::string chartsSection(const PageData& data) {
  return "<section id=\"charts\"><h2>" + text(msg::kWatchPageCharts) + "</h2><h3>" + text(msg::kWatchPageLastDay) +
         "</h3><div class=\"charts\">" +
         figure("day-connect", msg::kWatchPageConnectChart, lastDayChart(data, Measure::Connect), data.published) +
         figure("day-speed", msg::kWatchPageSpeedChart, lastDayChart(data, Measure::Speed), data.published) +
         "</div><h3>" + text(msg::kWatchPageByHour) + "</h3><div class=\"charts\">" +
         figure("hour-connect", msg::kWatchPageConnectChart, hourOfDayChart(data, Measure::Connect), data.published) +
         figure("hour-speed", msg::kWatchPageSpeedChart, hourOfDayChart(data, Measure::Speed), data.published) +
         "</div></section>";
}

std::string edgeSet(std::string_view label, const std::vector<std::string>& edges) {
  std::string html = "<div class=\"set\"><span class=\"label\">" + text(label) + "</span>";
  if (edges.empty()) html += text(msg::kWatchPageNone);
  for (const auto& edge : edges) html += "<code>" + escapeHtml(edge) + "</code>";
  return html + "</div>";
}

std::string changesSection(const PageData& data) {
  std::string html = "<section id=\"changes\"><h2>" + text(msg::kWatchPageChanges) + "</h2>";
  if (data.changes.empty()) return html + "<p class=\"empty\">" + text(msg::kWatchPageNoChanges) + "</p></section>";
  html += "<ol class=\"changes\">";
  for (auto change = data.changes.rbegin(); change != data.changes.rend(); ++change)
    html += "<li><div class=\"when\">" + localTime(change->time, "%Y-%m-%d %H:%M:%S") + "</div><div class=\"reason\">" +
            escapeHtml(change->reason) + "</div>" + edgeSet(msg::kWatchPageBefore, change->before) +
            edgeSet(msg::kWatchPageAfter, change->after) + "</li>";
  return html + "</ol></section>";
}

}  // namespace

std::string watchPageFileName(std::string_view resultFileName) {
  return menu::besideResultFile(resultFileName, ".watch.html");
}

std::string watchPage(const PageData& data) {
  const std::string title = text(msg::kWatchPageTitle) + (data.title.empty() ? "" : " · " + escapeHtml(data.title));
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>" +
         title + "</title><style>" + text(kStyle) + "</style></head><body><main><header><h1>" + title +
         "</h1><p class=\"sub\">" + text(msg::kWatchPageUpdated) + localTime(data.now, "%Y-%m-%d %H:%M:%S (UTC%z)") +
         "</p></header>" + publishedSection(data) + chartsSection(data) + changesSection(data) +
         "</main></body></html>\n";
}

Status writeWatchPage(const std::string& path, const PageData& data) {
  net::removeAbandonedScratch(path);
  bool created = false;
  if (auto written = net::writeFileReplacing(path, watchPage(data), created); !written)
    return fail(text(msg::kWatchPageUnwritable) + written.error());
  return {};
}

}  // namespace quarlo::watch
