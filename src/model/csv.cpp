#include "model/csv.hpp"

namespace quarlo::model {

std::string csvField(std::string_view text) {
  // The texts come from peers (edges, uploads, the API server), and a spreadsheet would run one
  // that starts like a formula: such a field is kept as text by an apostrophe in front.
  std::string field;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) field = "'";
  field.append(text);
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<std::vector<std::string>> csvCells(std::string_view line) {
  std::vector<std::string> cells(1);
  enum { Start, Plain, Quoted, AfterQuote } state = Start;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (state == Quoted) {
      if (c != '"') {
        cells.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else {
        state = AfterQuote;
      }
    } else if (c == ',') {
      cells.emplace_back();
      state = Start;
    } else if (c == '"') {
      if (state != Start) return std::nullopt;
      state = Quoted;
    } else {
      if (state == AfterQuote) return std::nullopt;
      cells.back() += c;
      state = Plain;
    }
  }
  if (state == Quoted) return std::nullopt;
  return cells;
}

}  // namespace quarlo::model
