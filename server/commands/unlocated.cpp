#include "server/commands/unlocated.hpp"

#include <map>

#include "server/locations/locations.hpp"

namespace quarlo::server {

void reportUnlocated(Store& store, net::Console& console) {
  auto read = store.readCatalogue();
  if (!read) {
    console.line("scan: cannot check the location table: " + read.error());
    return;
  }
  std::map<std::string, std::size_t> perCode;  // in byte order, as /iata lists them
  for (const auto& c : read.value().candidates) ++perCode[c.IATA];
  std::vector<std::string> codes;
  for (const auto& [code, n] : perCode) codes.push_back(code);
  const auto table = locationsInUse(std::move(read.value().locations));
  const auto missing = unlocatedCodes(*table, codes);
  if (missing.empty()) return;
  std::string text;
  for (const auto& code : missing) text += (text.empty() ? "" : ", ") + code + " " + std::to_string(perCode[code]);
  console.line("data centres the location table lacks: " + text +
               " (the tool shows their rows without a city; add them with quarlo-server import locations FILE "
               "-merge)");
}

}  // namespace quarlo::server
