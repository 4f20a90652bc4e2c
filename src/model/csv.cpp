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

}  // namespace quarlo::model
