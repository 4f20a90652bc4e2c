#pragma once
// The watch's page: one self-contained HTML file beside the result file, written anew after
// each check, that a phone can show: what is published now, how those edges fared over the
// last day and over the hours of a typical day, and why the publication changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"
#include "watch/history.hpp"

namespace quarlo::watch {

// An edge as it is published now, with its latest measurement.
struct PublishedEdge {
  std::string ip;
  std::int64_t port = 0;
  bool tls = false;
  std::optional<std::int64_t> connectMs;
  std::optional<double> speedKiBs;  // KB/s, 1 KB = 1024 bytes
};

// One change of the publication: the "ip:port" texts before and after, and why.
struct Change {
  SystemTime time;
  std::vector<std::string> before, after;
  std::string reason;
};

struct PageData {
  SystemTime now;
  std::string title;  // what is watched, such as "AS0-0-0"
  std::vector<PublishedEdge> published;
  std::vector<Change> changes;       // oldest first; the caller keeps the last few dozen
  const History* history = nullptr;  // the charts' data; none draws empty charts
};

// The page file named after the result file: "./result/AS0-0-0.csv" ->
// "./result/AS0-0-0.watch.html".
std::string watchPageFileName(std::string_view resultFileName);

// The whole page: inline CSS and SVG, no script and nothing loaded from elsewhere. Every text
// that came from outside (addresses, reasons, the title) is escaped. Times are local. The charts
// show the published edges, one line each in its own colour: connect time and speed per hour of
// the last 24 hours, and per hour of the day (0-23) averaged over the whole history.
std::string watchPage(const PageData& data);

// Replaces the page file whole (scratch file and rename), so a reader never sees half a page.
Status writeWatchPage(const std::string& path, const PageData& data);

}  // namespace quarlo::watch
