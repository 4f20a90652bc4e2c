// The JSON writer behind the upload and GOST bodies: whatever bytes a peer or the user handed us,
// what it writes reads back as those bytes (invalid UTF-8 replaced), and numbers come back exact.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "net/json.hpp"
#include "net/utf8.hpp"

namespace json = quarlo::net::json;
using quarlo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t integer = 0;
  double number = 0;
  if (size >= sizeof integer) {
    std::memcpy(&integer, data, sizeof integer);
    std::memcpy(&number, data, sizeof number);
  }
  const auto s = quarlo::fuzz::text(data, size);
  const std::string expected = quarlo::net::replaceInvalidUtf8(s);

  json::Writer w;
  w.beginArray().string(s).integer(integer);
  const bool finite = static_cast<bool>(w.number(number));
  check(finite == std::isfinite(number), "only finite numbers are written");
  if (!finite) w.null();
  w.beginObject().key(s).boolean(true).endObject().endArray();

  const auto doc = json::parse(w.text());
  check(doc.has_value() && doc->is_array() && doc->get_array().size() == 4, "what the writer writes parses");
  const auto& items = doc->get_array();
  std::string back;
  check(json::decode(items[0], back) && back == expected,
        "a written text reads back as the input with invalid UTF-8 replaced");
  std::int64_t i = 0;
  check(json::decode(items[1], i) && i == integer, "an integer reads back exact");
  if (finite) {
    // Boost.JSON 1.81 reads some numbers one unit in the last place off, so the writer's text is
    // read with the C++ library's correctly rounded reader instead.
    json::Writer alone;
    check(static_cast<bool>(alone.number(number)), "a finite number is written alone too");
    const std::string& written = alone.text();
    double n = 0;
    const auto [end, ec] = std::from_chars(written.data(), written.data() + written.size(), n);
    check(ec == std::errc() && end == written.data() + written.size() && n == number, "a number reads back exact");
    check(items[2].is_number(), "a number is written as a JSON number");
  }
  const auto* member = items[3].is_object() ? items[3].get_object().if_contains(expected) : nullptr;
  check(member != nullptr && items[3].get_object().size() == 1, "a key reads back the same way");

  const std::string quoted = json::quote(s);
  const auto alone = json::parse(quoted);
  check(alone && json::decode(*alone, back) && back == expected, "a quoted text reads back the same way");
  // <, >, &, U+2028 and U+2029 are written as escapes so the body can sit inside HTML or a script.
  check(quoted.find_first_of("<>&") == std::string::npos, "<, > and & are escaped");
  check(quoted.find("\xE2\x80\xA8") == std::string::npos && quoted.find("\xE2\x80\xA9") == std::string::npos,
        "U+2028 and U+2029 are escaped");
  return 0;
}
