#pragma once
// JSON reading with the decoding rules every peer reply follows, and a writer that
// produces the exact compact form our uploads and GOST documents need.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"
#include "net/time.hpp"

namespace quarlo::net::json {

namespace bj = boost::json;

// Deepest nesting accepted; deeper input is refused instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 64;

// "string", "number", "object", ... for error texts.
const char* kindName(const bj::value& v);

// Parses exactly one JSON value; white space around it is allowed, anything else is an error.
// A number past the range of a double is kept as an infinity, refused only by a decoder that
// reads it.
Expected<bj::value> parse(std::string_view text);

// Scalar decoders. A JSON null leaves the target unchanged; any other wrong type fails.
Status decode(const bj::value& v, std::string& out);
Status decode(const bj::value& v, std::int64_t& out);  // no fraction, no exponent, signed 64-bit range
Status decode(const bj::value& v, bool& out);
Status decode(const bj::value& v, double& out);  // within the range of a double
Status decode(const bj::value& v, Time& out);    // RFC 3339 text

// Member-to-field binding for one object type. Keys match exactly first, then without
// regard to ASCII letter case; unknown members are ignored; null leaves a field alone.
class Fields {
 public:
  template <class T>
  Fields& add(std::string_view key, T& target) {
    entries_.push_back({std::string(key), [&target](const bj::value& v) { return json::decode(v, target); }});
    return *this;
  }
  Fields& add(std::string_view key, std::function<Status(const bj::value&)> decoder) {
    entries_.push_back({std::string(key), std::move(decoder)});
    return *this;
  }
  // `v` must be an object, or null (nothing is set).
  Status decode(const bj::value& v) const;

 private:
  struct Entry {
    std::string key;
    std::function<Status(const bj::value&)> decode;
  };
  std::vector<Entry> entries_;
};

// Decodes an array (null gives an empty list) element by element; one bad element fails all.
template <class T, class DecodeElement>
Status decodeArray(const bj::value& v, std::vector<T>& out, DecodeElement decodeElement) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot decode " + std::string(kindName(v)) + " into an array");
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const auto& element : v.get_array()) {
    T item{};
    if (auto e = decodeElement(element, item); !e) return e;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status decodeArray(const bj::value& v, std::vector<T>& out) {
  return decodeArray(v, out, [](const bj::value& e, T& item) { return json::decode(e, item); });
}

// Compact writer: keys in the order written, standard escapes plus \u003c \u003e \u0026
// \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, numbers in ECMAScript form.
class Writer {
 public:
  // Whether "<", ">" and "&" are written as \u00XX, so the text is safe inside HTML. Text kept
  // for later (a stored record) is written as it came and escaped where it is shown.
  enum class Escape { Html, Json };
  explicit Writer(Escape escape = Escape::Html) : escape_(escape) {}
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& boolean(bool b);
  Writer& null();
  // Fails (and writes nothing) for NaN and infinities.
  Status number(double v);
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  Escape escape_;
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: nothing written in it yet
  bool afterKey_ = false;
};

// The quoted, escaped JSON form of a text.
std::string quote(std::string_view s, Writer::Escape escape = Writer::Escape::Html);
// ECMAScript number-to-string of a finite double: 0, 2048, 12.5, 1.5e-7, 1e+21.
std::string formatNumber(double v);

}  // namespace quarlo::net::json
