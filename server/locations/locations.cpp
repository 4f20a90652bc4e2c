#include "server/locations/locations.hpp"

#include <map>
#include <set>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "shipped_locations.hpp"

namespace quarlo::server {

std::shared_ptr<const std::string> shippedLocations() {
  static const auto table = std::make_shared<const std::string>(kShippedLocations, sizeof kShippedLocations - 1);
  return table;
}

std::shared_ptr<const std::string> locationsInUse(std::optional<std::string> imported) {
  if (!imported) return shippedLocations();
  return std::make_shared<const std::string>(std::move(*imported));
}

std::string encodeLocations(const std::vector<model::location>& list) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& l = list[i];
    net::json::Writer w;
    w.beginObject().key("iata").string(l.Iata).key("lat");
    // Decoded coordinates are finite: the decoder takes only numbers within a double's range.
    (void)w.number(l.Lat);
    w.key("lon");
    (void)w.number(l.Lon);
    w.key("cca2").string(l.Cca2).key("region").string(l.Region).key("city").string(l.City).endObject();
    out += w.take();
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

Expected<MergedLocations> mergeLocations(std::string_view table, std::string_view additions) {
  auto base = model::decodeLocationList(table);
  if (!base) return fail("the location table in use: " + base.error());
  auto more = model::decodeLocationList(additions);
  if (!more) return more.failure();
  std::vector<model::location> list;
  std::map<std::string, std::size_t> at;  // code -> its place in `list`
  // Puts `l` in the place of its code, or at the end: true when the code is new.
  auto place = [&](model::location&& l) {
    auto [it, isNew] = at.try_emplace(l.Iata, list.size());
    if (isNew) list.push_back(std::move(l));
    else list[it->second] = std::move(l);
    return isNew;
  };
  for (auto& l : *base) place(std::move(l));
  MergedLocations merged;
  std::set<std::string> fromFile;  // a file naming a code twice counts it once
  for (auto& l : *more) {
    const bool first = fromFile.insert(l.Iata).second;
    const bool isNew = place(std::move(l));
    if (first) ++(isNew ? merged.added : merged.replaced);
  }
  merged.entries = list.size();
  merged.table = encodeLocations(list);
  return merged;
}

std::vector<std::string> unlocatedCodes(std::string_view table, const std::vector<std::string>& codes) {
  auto decoded = model::decodeLocations(table);
  if (!decoded) return codes;
  std::vector<std::string> out;
  for (const auto& code : codes)
    if (!decoded->contains(code)) out.push_back(code);
  return out;
}

}  // namespace quarlo::server
