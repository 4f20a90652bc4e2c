#pragma once
// The filter of one query: what the user chose, whether the catalogues offer it, and the
// texts derived from it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::menu {

// 0, 0 and "0" leave a value open.
struct Filter {
  std::int64_t asn = 0;
  std::int64_t port = 0;
  std::string iata = "0";
};

struct Catalogues {
  std::vector<std::int64_t> asns;
  std::vector<std::int64_t> ports;
  std::vector<std::string> iatas;
};

// Whether the catalogues offer the filter; a refusal's error is the line to print (only the
// first failing check is named).
Status checkFilter(const Filter& filter, const Catalogues& catalogues);

// "在 AS64500 Port:443 IATA:HKG 区域中无IP,五秒后程序退出", leaving out the open values.
std::string noCandidatesLine(const Filter& filter);

// "./result/AS<asn>-<port>-<iata>.csv".
std::string resultFileName(const Filter& filter);

}  // namespace quarlo::menu
