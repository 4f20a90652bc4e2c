// The filter line the user types (or a pipe feeds): "<asn> <port> <iata>".
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "menu/input.hpp"
#include "net/number.hpp"

using quarlo::fuzz::check;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(quarlo::fuzz::text(data, size));
  std::istringstream in(input);
  const auto filter = quarlo::menu::readFilter(in);
  if (!filter) return 0;
  const auto pos = in.tellg();
  const std::size_t used = pos < 0 ? input.size() : static_cast<std::size_t>(pos);
  check(used <= quarlo::menu::kMaxInputBytes, "no more than the input budget is read");

  // What was read is one line holding exactly three blank-separated items, the last one ending
  // where reading stopped.
  const std::string consumed = input.substr(0, used);
  check(consumed.find('\n') == std::string::npos, "the filter comes from one line");
  check(used == input.size() || blank(input[used]) || input[used] == '\n', "reading stops right after the word");
  std::vector<std::string> items;
  std::string item;
  for (char c : consumed) {
    if (blank(c)) {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  check(items.size() == 3, "three items are read");
  const auto asn = quarlo::net::parseInt64(items[0]);
  const auto port = quarlo::net::parseInt64(items[1]);
  check(asn && *asn == filter->asn && port && *port == filter->port, "the numbers are the first two items");
  check(items[2] == filter->iata, "the word is the third item, whole");
  return 0;
}
