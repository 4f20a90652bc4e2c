// The text cells of both programs' CSV files.
#include <gtest/gtest.h>

#include "model/csv.hpp"

namespace {

using quarlo::model::csvCells;
using quarlo::model::csvField;

TEST(CsvField, QuotesOnlyWhatWouldShiftTheColumns) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hong Kong", "Hong Kong"},
      {"", ""},
      {"São Paulo", "São Paulo"},
      {"Washington, D.C.", "\"Washington, D.C.\""},
      {"The \"Big\" Apple", "\"The \"\"Big\"\" Apple\""},
      {"two\nlines", "\"two\nlines\""},
      {"carriage\rreturn", "\"carriage\rreturn\""},
      {"\"", "\"\"\"\""},
      // Texts a spreadsheet would take for a formula stay text.
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tHKG", "'\tHKG"},
      {"\r=1", "\"'\r=1\""},
      {"a=b", "a=b"},
      {"Île-de-France", "Île-de-France"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.in), c.out) << c.in;
}

TEST(CsvCells, ReadsBackWhatCsvFieldWrote) {
  const std::vector<std::string> texts = {"Hong Kong",        "",   "Washington, D.C.", "The \"Big\" Apple", "\"",
                                          "carriage\rreturn", ",,", "São Paulo"};
  std::string line;
  for (const auto& t : texts) line += (line.empty() ? "" : ",") + csvField(t);
  // The first cell is empty when the first text is: a leading comma is no special case.
  const auto cells = csvCells(line);
  ASSERT_TRUE(cells) << line;
  std::vector<std::string> expected = texts;
  EXPECT_EQ(*cells, expected);
  // The apostrophe against formulas is part of the cell.
  EXPECT_EQ(csvCells(csvField("-1") + ",x"), (std::vector<std::string>{"'-1", "x"}));
  EXPECT_EQ(csvCells(""), (std::vector<std::string>{""}));
  EXPECT_EQ(csvCells("a,"), (std::vector<std::string>{"a", ""}));
}

TEST(CsvCells, RefusesQuotesOutOfPlace) {
  for (const char* line : {"\"open", "a,\"cut short", "a\"b", "\"a\"b", "\"a\" ,b"})
    EXPECT_FALSE(csvCells(line)) << line;
}

}  // namespace
