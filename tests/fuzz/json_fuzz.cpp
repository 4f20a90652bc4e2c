// JSON from the API server: the reading rules and every record the client decodes from a reply
// (candidate lists, the subscription reply, the catalogues, the version record, location tables).
#include <boost/json/serialize.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "model/forms.hpp"
#include "net/json.hpp"
#include "net/time.hpp"
#include "net/utf8.hpp"
#include "version/version.hpp"

namespace json = quarlo::net::json;
using quarlo::fuzz::check;

namespace {

void checkText(const std::string& s) {
  check(quarlo::net::replaceInvalidUtf8(s) == s, "a decoded text is valid UTF-8");
}

void checkTime(const quarlo::net::Time& t) {
  if (t.isZero()) return;
  const auto again = quarlo::net::parseRfc3339(quarlo::net::formatRfc3339(t));
  check(again && *again == t, "a decoded time writes and reads back unchanged");
}

// Equal, except that doubles may be a few units in the last place apart: Boost.JSON 1.81 does not
// round every long decimal number correctly, each reading may be a unit off, in either direction
// ("904925292781066256191" and "9.049252927810663E20", the shortest text of the double read from
// it, read one unit apart; a long number with a fraction two). The tool reads doubles only as
// map coordinates, where such units do not matter.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double();
    const double y = b.get_double();
    for (int units = 0; units < 4 && x != y; ++units) x = std::nextafter(x, y);
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &xs = a.get_array(), &ys = b.get_array();
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (!sameValue(xs[i], ys[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &xs = a.get_object(), &ys = b.get_object();
    if (xs.size() != ys.size()) return false;
    for (const auto& [key, x] : xs) {
      const auto* y = ys.if_contains(key);
      if (y == nullptr || !sameValue(x, *y)) return false;
    }
    return true;
  }
  return a == b;
}

// A number past the range of a double parses as an infinity, which no JSON text carries (the
// writer spells it as no reader reads it); it is refused only by a field that reads it.
bool allFinite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!allFinite(e)) return false;
  } else if (v.is_object()) {
    for (const auto& [key, e] : v.get_object())
      if (!allFinite(e)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = quarlo::fuzz::text(data, size);

  // The location table decodes from the raw body; every entry sits under its own code.
  if (const auto table = quarlo::model::decodeLocations(body)) {
    for (const auto& [code, l] : *table) {
      check(code == l.Iata, "a location sits under its own code");
      check(std::isfinite(l.Lat) && std::isfinite(l.Lon), "a decoded coordinate is a finite number");
      for (const auto* s : {&l.Iata, &l.Cca2, &l.Region, &l.City}) checkText(*s);
    }
  }

  const auto doc = json::parse(body);
  if (!doc) return 0;
  // What was accepted is a value Boost.JSON writes and reads back as the same value.
  if (allFinite(*doc)) {
    const auto again = json::parse(boost::json::serialize(*doc));
    check(again && sameValue(*again, *doc), "a parsed document serializes and parses to the same value");
  }

  std::vector<quarlo::model::IpInfo> candidates;
  if (json::decodeArray(*doc, candidates, quarlo::model::decodeIpInfo)) {
    for (const auto& c : candidates) {
      for (const auto* s : {&c.Uuid, &c.IP, &c.IATA}) checkText(*s);
      checkTime(c.CreatedAt);
      checkTime(c.UpdatedAt);
    }
  } else {
    check(candidates.empty(), "a failed list decode hands on nothing");
  }

  quarlo::model::SubInfo sub;
  if (quarlo::model::decodeSubInfo(*doc, sub)) {
    for (const auto* s : {&sub.Uuid, &sub.IP, &sub.SubLink}) checkText(*s);
    checkTime(sub.UpdatedAt);
  }

  std::vector<std::int64_t> numbers;
  (void)json::decodeArray(*doc, numbers);
  std::vector<std::string> words;
  if (json::decodeArray(*doc, words))
    for (const auto& w : words) checkText(w);

  quarlo::version::Version version;
  (void)quarlo::version::decodeVersion(*doc, version);
  return 0;
}
