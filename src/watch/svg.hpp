#pragma once
// The watch page's line charts, drawn as inline SVG by our own code: the page has to show them on
// machines with no chart program and in browsers with scripts off.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::watch {

// One line: a value (or a gap) per slot of the chart's x axis.
struct ChartSeries {
  std::string name;  // shown as the line's tooltip; escaped when drawn
  std::vector<std::optional<double>> values;
};

// A chart over equally spaced slots (the hours of the last day, the hours of the day). Each
// series is drawn in seriesColour(its index); present values next to each other are joined, a
// gap breaks the line. The y axis runs from 0 to a round value above the largest value.
struct LineChart {
  std::vector<std::string> slotLabels;  // one per slot; empty for a slot without a tick label
  std::vector<ChartSeries> series;
};

// The colour of the series at `index`; the palette repeats after a few.
std::string_view seriesColour(std::size_t index);

// The chart as one <svg> element with a viewBox and width 100%, so it scales to any screen;
// each series is a <g class="series"> holding its line and points. Nothing when no series has a
// value to draw.
std::optional<std::string> svgLineChart(const LineChart& chart);

}  // namespace quarlo::watch
