#include "watch/svg.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "net/html.hpp"

namespace quarlo::watch {

namespace {

// The drawing's own units; the browser scales them to the page's width. The text sizes suit a
// phone, where one unit is about one CSS pixel.
constexpr double kWidth = 360, kHeight = 190;
constexpr double kLeft = 42, kRight = 12, kTop = 10, kBottom = 24;
constexpr int kMostYTicks = 4;

// Distinct on white and for the common colour blindnesses (Okabe-Ito, with a darker yellow).
constexpr std::array<std::string_view, 8> kPalette = {"#0072b2", "#d55e00", "#009e73", "#cc79a7",
                                                      "#56b4e9", "#e69f00", "#000000", "#8c7a00"};

std::string number(double value, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// A round step (1, 2 or 5 times a power of ten) that covers `top` in at most kMostYTicks steps.
double yStep(double top) {
  const double raw = top / kMostYTicks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// Enough decimals to tell the ticks of `step` apart, and no more.
int tickDecimals(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

}  // namespace

std::string_view seriesColour(std::size_t index) { return kPalette[index % kPalette.size()]; }

std::optional<std::string> svgLineChart(const LineChart& chart) {
  double largest = 0;
  bool any = false;
  for (const auto& s : chart.series)
    for (const auto& v : s.values)
      if (v && std::isfinite(*v)) largest = std::max(largest, *v), any = true;
  const std::size_t slots = chart.slotLabels.size();
  if (!any || slots == 0) return std::nullopt;

  const double step = yStep(largest > 0 ? largest : 1);
  const double top = step * std::max(1.0, std::ceil(largest / step - 1e-9));
  const int decimals = tickDecimals(step);
  const double plotWidth = kWidth - kLeft - kRight, plotHeight = kHeight - kTop - kBottom;
  const auto x = [&](std::size_t slot) {
    return kLeft +
           (slots == 1 ? plotWidth / 2 : plotWidth * static_cast<double>(slot) / static_cast<double>(slots - 1));
  };
  const auto y = [&](double value) { return kTop + plotHeight * (1 - std::clamp(value / top, 0.0, 1.0)); };

  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + number(kWidth, 0) + ' ' + number(kHeight, 0) +
                    "\" width=\"100%\" preserveAspectRatio=\"xMidYMid meet\" role=\"img\" "
                    "xmlns=\"http://www.w3.org/2000/svg\" font-size=\"11\" fill=\"#4b5563\">";
  // The value grid and its labels.
  for (double tick = 0; tick <= top + step / 2; tick += step) {
    const std::string ty = number(y(tick), 1);
    svg += "<line x1=\"" + number(kLeft, 1) + "\" y1=\"" + ty + "\" x2=\"" + number(kWidth - kRight, 1) + "\" y2=\"" +
           ty + "\" stroke=\"" + (tick == 0 ? "#9ca3af" : "#e5e7eb") + "\" stroke-width=\"1\"/>";
    svg += "<text x=\"" + number(kLeft - 5, 1) + "\" y=\"" + number(y(tick) + 4, 1) + "\" text-anchor=\"end\">" +
           number(tick, decimals) + "</text>";
  }
  // The slot ticks that have a label.
  const std::string base = number(kTop + plotHeight, 1);
  for (std::size_t i = 0; i < slots; ++i) {
    if (chart.slotLabels[i].empty()) continue;
    const std::string tx = number(x(i), 1);
    svg += "<line x1=\"" + tx + "\" y1=\"" + base + "\" x2=\"" + tx + "\" y2=\"" + number(kTop + plotHeight + 4, 1) +
           "\" stroke=\"#9ca3af\"/>";
    // The outermost labels keep inside the drawing.
    const char* anchor = i == 0 && slots > 1 ? "start" : (i + 1 == slots && slots > 1 ? "end" : "middle");
    svg += "<text x=\"" + tx + "\" y=\"" + number(kHeight - 6, 1) + "\" text-anchor=\"" + anchor + "\">" +
           net::escapeHtml(chart.slotLabels[i]) + "</text>";
  }
  for (std::size_t index = 0; index < chart.series.size(); ++index) {
    const ChartSeries& s = chart.series[index];
    const std::string colour(seriesColour(index));
    svg += "<g class=\"series\" stroke=\"" + colour + "\" fill=\"" + colour + "\"><title>" + net::escapeHtml(s.name) +
           "</title>";
    std::string path, points;
    bool joined = false;
    for (std::size_t i = 0; i < std::min(slots, s.values.size()); ++i) {
      const auto& v = s.values[i];
      if (!v || !std::isfinite(*v)) {
        joined = false;
        continue;
      }
      const std::string px = number(x(i), 1), py = number(y(*v), 1);
      path += (joined ? " L" : (path.empty() ? "M" : " M")) + px + ' ' + py;
      points += "<circle cx=\"" + px + "\" cy=\"" + py + "\" r=\"2.2\" stroke=\"none\"/>";
      joined = true;
    }
    if (!path.empty())
      svg += "<path d=\"" + path + "\" fill=\"none\" stroke-width=\"2\" stroke-linejoin=\"round\"/>" + points;
    svg += "</g>";
  }
  return svg + "</svg>";
}

}  // namespace quarlo::watch
