#pragma once
// Text cells of the CSV files both programs write: the tool's result file and the server's feed.
#include <string>
#include <string_view>

namespace quarlo::model {

// A CSV field: unchanged, or quoted with inner quotes doubled when it holds a comma, a double
// quote, CR or LF, so a city such as "Washington, D.C." never shifts the columns. A text that
// begins with "=", "+", "-", "@", TAB or CR gets an apostrophe in front, so a spreadsheet shows
// it instead of evaluating it. Only for text cells: numbers are written as they are.
std::string csvField(std::string_view text);

}  // namespace quarlo::model
