// A list of addresses and ranges (`quarlo -f`, the catalogue scan): every line on its own, then
// the whole input as one list, sampled with a small cap so one input stays quick.
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "fuzz_check.hpp"
#include "model/ranges.hpp"

using quarlo::fuzz::check;
using namespace quarlo::model;

namespace {

constexpr std::size_t kCap = 1000;

// The canonical text of an address parses back to the same bytes.
bool canonical(const std::string& text, bool v6) {
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) != 1) return false;
  return addressText(bytes, v6) == text;
}

void checkLine(std::string_view line) {
  const auto parsed = parseListLine(line);
  if (!parsed) {
    check(!parsed.error().empty(), "a malformed line says why");
    check(!quarlo::fuzz::hasLineBreak(parsed.error()), "a reason is one line");
    check(parsed.error().size() < 400, "a reason is short whatever the line holds");
    return;
  }
  if (!*parsed) return;
  const ListLine& l = **parsed;
  const int width = l.block.v6 ? 128 : 32;
  check(l.block.prefix >= 0 && l.block.prefix <= width, "the prefix fits the address");
  check(l.port >= 0 && l.port <= 65535, "a port is 0 (none) or a port number");
  check(l.asn >= 0 && l.asn <= 4294967295, "an AS number is 32 bits");
  check(l.block.v6 || std::all_of(l.block.bytes.begin() + 4, l.block.bytes.end(), [](auto b) { return b == 0; }),
        "an IPv4 address holds four bytes");
  // The entry written out the usual way reads back as the same entry.
  const std::string address = addressText(l.block.bytes, l.block.v6);
  std::string again = l.port != 0 && l.block.v6 ? "[" + address + "]" : address;
  if (l.port != 0) again += ":" + std::to_string(l.port);
  if (l.block.prefix != width) again += "/" + std::to_string(l.block.prefix);
  if (l.tls) again += *l.tls ? " tls" : " plain";
  if (l.asn != 0) again += " asn=" + std::to_string(l.asn);
  const auto reread = parseListLine(again);
  check(reread && *reread, "a well-formed entry written out reads back");
  const ListLine& r = **reread;
  check(r.block.bytes == l.block.bytes && r.block.v6 == l.block.v6 && r.block.prefix == l.block.prefix &&
            r.port == l.port && r.tls == l.tls && r.asn == l.asn,
        "it reads back as the same entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quarlo::fuzz::text(data, size);
  std::size_t lines = 0;
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\n', start), input.size());
    checkLine(input.substr(start, end - start));
    ++lines;
    start = end + 1;
  }

  ListSettings settings;
  settings.sample = size == 0 ? 1 : 1 + data[0] % 5;
  settings.port = 2053;
  settings.seed = 1;
  settings.maxCandidates = kCap;
  std::istringstream in{std::string(input)};
  const auto list = readAddressList(in, settings);
  check(list.errors.size() <= kListedErrors && list.errors.size() <= list.errorCount,
        "only the first few malformed lines are kept");
  check(list.errorCount <= lines, "no more malformed lines than lines");
  for (std::size_t i = 0; i < list.errors.size(); ++i) {
    check(list.errors[i].line >= 1 && list.errors[i].line <= lines + 1, "a malformed line is a line of the input");
    check(i == 0 || list.errors[i].line > list.errors[i - 1].line, "malformed lines are named in order, once each");
  }
  check(list.candidates.size() <= kCap, "never more candidates than the cap");
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const auto& c : list.candidates) {
    const bool v6 = c.IP.find(':') != std::string::npos;
    check(canonical(c.IP, v6), "a candidate's address is in canonical form");
    check(c.Port >= 1 && c.Port <= 65535, "a candidate has a port");
    check(seen.emplace(c.IP, c.Port).second, "each address and port once");
  }
  return 0;
}
