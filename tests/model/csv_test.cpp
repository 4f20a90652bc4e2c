// The text cells of both programs' CSV files.
#include <gtest/gtest.h>

#include "model/csv.hpp"

namespace {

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

}  // namespace
