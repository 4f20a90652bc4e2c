#include "menu/filter.hpp"

#include <algorithm>
#include <string_view>

namespace quarlo::menu {

namespace {

constexpr std::string_view kInputError = "输入错误,五秒后关闭";

// The code becomes part of the result file's name, and the catalogue comes from the server:
// a code that could name a path outside "./result", or cut the name short, is never accepted.
bool safeInFileName(std::string_view code) {
  if (code == "." || code == "..") return false;
  return code.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

template <class T>
bool offered(const std::vector<T>& catalogue, const T& value) {
  return std::find(catalogue.begin(), catalogue.end(), value) != catalogue.end();
}

}  // namespace

std::optional<std::string> rejectFilter(const Filter& f, const Catalogues& c) {
  if (f.asn != 0 && !offered(c.asns, f.asn)) return "ASN不存在," + std::string(kInputError);
  if (f.port != 0 && !offered(c.ports, f.port)) return "端口不存在," + std::string(kInputError);
  if (f.iata != "0" && (!offered(c.iatas, f.iata) || !safeInFileName(f.iata)))
    return "IATA不存在," + std::string(kInputError);
  return std::nullopt;
}

std::string noCandidatesLine(const Filter& f) {
  std::string area;
  if (f.asn != 0) area += "AS" + std::to_string(f.asn);
  if (f.port != 0) area += " Port:" + std::to_string(f.port);
  if (f.iata != "0") area += " IATA:" + f.iata;
  return "在 " + area + " 区域中无IP,五秒后程序退出";
}

std::string resultFileName(const Filter& f) {
  return "./result/AS" + std::to_string(f.asn) + "-" + std::to_string(f.port) + "-" + f.iata + ".csv";
}

}  // namespace quarlo::menu
