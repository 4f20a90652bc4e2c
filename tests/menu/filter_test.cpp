#include <gtest/gtest.h>

#include "menu/filter.hpp"

using namespace quarlo::menu;

namespace {

// The refusal's line, or nothing when the filter is accepted.
std::optional<std::string> rejectFilter(const Filter& filter, const Catalogues& catalogues) {
  auto accepted = checkFilter(filter, catalogues);
  if (accepted) return std::nullopt;
  return accepted.error();
}

const Catalogues kCatalogues{{13335, 209242}, {443, 2053}, {"HKG", "LAX", "00"}};

TEST(RejectFilter, NamesOnlyTheFirstFailingCheck) {
  struct Case {
    Filter filter;
    const char* line;  // nullptr: accepted
  } cases[] = {
      {{0, 0, "0"}, nullptr},
      {{13335, 443, "HKG"}, nullptr},
      {{0, 2053, "0"}, nullptr},
      {{209242, 0, "LAX"}, nullptr},
      {{0, 0, "00"}, nullptr},  // "00" is not the open value, but this catalogue offers it
      {{64500, 443, "HKG"}, "ASN不存在,输入错误,五秒后关闭"},
      {{64500, 8443, "XXX"}, "ASN不存在,输入错误,五秒后关闭"},
      {{64500, 0, "XXX"}, "ASN不存在,输入错误,五秒后关闭"},
      {{13335, 8443, "XXX"}, "端口不存在,输入错误,五秒后关闭"},
      {{-13335, 0, "0"}, "ASN不存在,输入错误,五秒后关闭"},
      {{13335, 443, "hkg"}, "IATA不存在,输入错误,五秒后关闭"},
      {{0, 0, "HKG "}, "IATA不存在,输入错误,五秒后关闭"},
      {{0, 0, ""}, "IATA不存在,输入错误,五秒后关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.filter.asn) + " " + std::to_string(c.filter.port) + " " + c.filter.iata);
    const auto refused = rejectFilter(c.filter, kCatalogues);
    if (c.line) {
      EXPECT_EQ(refused, std::string(c.line));
    } else {
      EXPECT_EQ(refused, std::nullopt);
    }
  }
  EXPECT_EQ(rejectFilter({0, 0, "00"}, {{}, {}, {"HKG"}}), "IATA不存在,输入错误,五秒后关闭");
}

// The code names the result file; a server that offers a path must not get to choose where it goes.
TEST(RejectFilter, CodesThatCouldLeaveTheResultFolderAreRefusedEvenWhenOffered) {
  const std::string hostile[] = {"../../etc/cron.d/x", "a/b", "/tmp/x", "a\\b", ".", "..", std::string("HK\0G", 4)};
  Catalogues c{{}, {}, {}};
  for (const auto& code : hostile) c.iatas.push_back(code);
  c.iatas.push_back("...");  // stays inside ./result: AS0-0-....csv
  for (const auto& code : hostile) {
    EXPECT_EQ(rejectFilter({0, 0, code}, c), "IATA不存在,输入错误,五秒后关闭") << code;
  }
  EXPECT_EQ(rejectFilter({0, 0, "..."}, c), std::nullopt);
}

TEST(NoCandidatesLine, LeavesOutTheOpenValues) {
  EXPECT_EQ(noCandidatesLine({64500, 443, "HKG"}), "在 AS64500 Port:443 IATA:HKG 区域中无IP,五秒后程序退出");
  EXPECT_EQ(noCandidatesLine({0, 443, "0"}), "在  Port:443 区域中无IP,五秒后程序退出");
  EXPECT_EQ(noCandidatesLine({0, 0, "HKG"}), "在  IATA:HKG 区域中无IP,五秒后程序退出");
  EXPECT_EQ(noCandidatesLine({64500, 0, "0"}), "在 AS64500 区域中无IP,五秒后程序退出");
  EXPECT_EQ(noCandidatesLine({0, 0, "0"}), "在  区域中无IP,五秒后程序退出");
}

TEST(ResultFileName, IsBuiltFromTheFilter) {
  EXPECT_EQ(resultFileName({0, 0, "0"}), "./result/AS0-0-0.csv");
  EXPECT_EQ(resultFileName({64500, 443, "HKG"}), "./result/AS64500-443-HKG.csv");
}

}  // namespace
