#include <gtest/gtest.h>

#include "menu/display.hpp"

using namespace quarlo::menu;

namespace {

std::string sections(const std::string& asn, const std::string& port, const std::string& iata) {
  return "ASN信息：\n" + asn + "\n端口信息：\n" + port + "\nIATA信息：\n" + iata;
}

TEST(CatalogueText, LaysOutEachCatalogueItsOwnWay) {
  struct Case {
    const char* what;
    Catalogues in;
    std::string out;
  } cases[] = {
      {"empty catalogues show their headings only", {}, sections("", "", "")},
      {"twelve ASNs sorted, five per line",
       {{13335, 209242, 1, 64500, 64501, 64502, 64503, 64504, 64505, 64506, 64507, 0}, {}, {}},
       sections("0 1 13335 64500 64501\n64502 64503 64504 64505 64506\n64507 209242\n", "", "")},
      {"exactly five ASNs", {{5, 4, 3, 2, 1}, {}, {}}, sections("1 2 3 4 5\n", "", "")},
      {"a zero port is hidden", {{}, {2053, 0, 443}, {}}, sections("", "443 2053\n", "")},
      {"hidden zeros still count towards the seven",
       {{}, {8, 7, 6, 5, 4, 3, 2, 1, 0}, {}},
       sections("", "1 2 3 4 5 6\n7 8\n", "")},
      {"fourteen ports on two lines",
       {{}, {80, 443, 8080, 8443, 2052, 2053, 2082, 2083, 2086, 2087, 2095, 2096, 8880, 2054}, {}},
       sections("", "80 443 2052 2053 2054 2082 2083\n2086 2087 2095 2096 8080 8443 8880\n", "")},
      {"IATA codes in reply order, eight per line",
       {{}, {}, {"SJC", "HKG", "LAX", "NRT", "AMS", "FRA", "SIN", "ICN", "CDG"}},
       sections("", "", "SJC HKG LAX NRT AMS FRA SIN ICN\nCDG\n")},
      {"negative and duplicate values are shown as they come",
       {{-1, 7, 7}, {443, -5, 443}, {"HKG", "HKG"}},
       sections("-1 7 7\n", "-5 443 443\n", "HKG HKG\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogueText(c.in), c.out) << c.what;
}

TEST(CatalogueText, ThousandsOfEntriesKeepTheLineLength) {
  Catalogues c;
  for (int i = 5000; i > 0; --i) c.asns.push_back(i);
  const std::string text = catalogueText(c);
  std::size_t lines = 0;
  for (std::size_t pos = text.find("ASN信息：\n") + std::string("ASN信息：\n").size(); text[pos] != '\n';) {
    const std::size_t end = text.find('\n', pos);
    std::size_t values = 1;
    for (std::size_t i = pos; i < end; ++i) values += text[i] == ' ';
    EXPECT_EQ(values, 5u);
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 1000u);
  EXPECT_EQ(text.find("1 2 3 4 5\n"), std::string("ASN信息：\n").size());
}

}  // namespace
