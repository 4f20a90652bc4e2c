#include "menu/display.hpp"

#include <algorithm>

#include "model/messages.hpp"

namespace quarlo::menu {

namespace {

// Values separated by one space, a line break after every `perLine`-th value and after the last.
template <class T, class Text>
void appendLines(std::string& out, const std::vector<T>& values, std::size_t perLine, Text text) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += text(values[i]);
    out += (i + 1) % perLine == 0 || i + 1 == values.size() ? '\n' : ' ';
  }
}

}  // namespace

std::string catalogueText(const Catalogues& c) {
  std::string out(msg::kAsnHeading);
  auto asns = c.asns;
  std::sort(asns.begin(), asns.end());
  appendLines(out, asns, 5, [](std::int64_t v) { return std::to_string(v); });

  out += msg::kPortHeading;
  auto ports = c.ports;
  std::sort(ports.begin(), ports.end());
  // A 0 ("any port") is not shown, but it still takes its position: the line breaks stay
  // where they would be with it shown.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i] == 0) continue;
    const std::size_t position = i + 1;
    out += std::to_string(ports[i]);
    out += position % 7 == 0 || position == ports.size() ? '\n' : ' ';
  }

  out += msg::kIataHeading;
  appendLines(out, c.iatas, 8, [](const std::string& v) { return v; });
  return out;
}

}  // namespace quarlo::menu
