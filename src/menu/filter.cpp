#include "menu/filter.hpp"

#include <algorithm>
#include <string_view>

#include "model/messages.hpp"

namespace quarlo::menu {

namespace {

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

Status checkFilter(const Filter& f, const Catalogues& c) {
  const auto refused = [](std::string_view what) { return fail(std::string(what) + std::string(msg::kInputError)); };
  if (f.asn != 0 && !offered(c.asns, f.asn)) return refused(msg::kNoAsn);
  if (f.port != 0 && !offered(c.ports, f.port)) return refused(msg::kNoPort);
  if (f.iata != "0" && (!offered(c.iatas, f.iata) || !safeInFileName(f.iata))) return refused(msg::kNoIata);
  return {};
}

std::string noCandidatesLine(const Filter& f) {
  std::string area;
  if (f.asn != 0) area += "AS" + std::to_string(f.asn);
  if (f.port != 0) area += " Port:" + std::to_string(f.port);
  if (f.iata != "0") area += " IATA:" + f.iata;
  return std::string(msg::kNoCandidatesBefore) + area + std::string(msg::kNoCandidatesAfter);
}

std::string resultFileName(const Filter& f) {
  return "./result/AS" + std::to_string(f.asn) + "-" + std::to_string(f.port) + "-" + f.iata + ".csv";
}

}  // namespace quarlo::menu
