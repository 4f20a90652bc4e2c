#include "net/json.hpp"

#include <boost/json/parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "net/utf8.hpp"

namespace quarlo::net::json {

const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

Expected<bj::value> parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Bytes that are not UTF-8 inside a string do not spoil a reply: they read as U+FFFD.
  opts.allow_invalid_utf8 = true;
  bj::parser p({}, opts);
  boost::system::error_code ec;
  // write() needs one complete value and rejects anything after it.
  p.write(text.data(), text.size(), ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("json: unexpected end of input");
    return fail("json: " + ec.message());
  }
  // A number past the range of a double reads as infinity. It is refused where a field reads it
  // (decode), not here: in a member nobody reads it must not spoil the rest of the reply.
  return p.release();
}

static Status typeError(const bj::value& v, const char* want) {
  return fail(std::string("json: cannot decode ") + kindName(v) + " into a value of type " + want);
}

Status decode(const bj::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "string");
  out = replaceInvalidUtf8(std::string_view(v.get_string().data(), v.get_string().size()));
  return {};
}

Status decode(const bj::value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() || v.is_double()) {
    // Past the signed range (uint64) or written with a fraction or exponent (double).
    return fail("json: number does not fit a signed 64-bit integer");
  }
  return typeError(v, "integer");
}

Status decode(const bj::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, "bool");
  out = v.get_bool();
  return {};
}

Status decode(const bj::value& v, double& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else if (!v.is_double()) {
    return typeError(v, "number");
  } else if (!std::isfinite(v.get_double())) {
    // Infinity, read from a number past the range of a double: no JSON text carries it.
    return fail("json: number out of range");
  } else {
    out = v.get_double();
  }
  return {};
}

Status decode(const bj::value& v, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "time");
  auto t = parseRfc3339(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) return fail("parsing time \"" + std::string(v.get_string().c_str()) + "\": not RFC 3339");
  out = *t;
  return {};
}

static bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

Status Fields::decode(const bj::value& v) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(std::string("json: cannot decode ") + kindName(v) + " into an object");
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const Entry* match = nullptr;
    for (const auto& e : entries_)
      if (e.key == key) match = &e;
    if (match == nullptr)
      for (const auto& e : entries_)
        if (equalFold(e.key, key)) {
          match = &e;
          break;
        }
    if (match == nullptr) continue;
    if (auto e = match->decode(member.value()); !e) return e;
  }
  return {};
}

// ---- writing ----

std::string formatNumber(double v) {
  if (v == 0) return "0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') sign = "-", sci.erase(0, 1);
  const auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  const int exp10 = std::stoi(sci.substr(ePos + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // position of the decimal point relative to the digits
  std::string out;
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += (n - 1 >= 0 ? "+" : "-");
    out += std::to_string(std::abs(n - 1));
  }
  return sign + out;
}

std::string quote(std::string_view s, Writer::Escape escape) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (escape == Writer::Escape::Json) {
            out += static_cast<char>(c);
            break;
          }
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Char ch = firstUtf8Char(s.substr(i));
    if (ch.length == 0) {
      out += kReplacementChar;  // for the one bad byte
      ++i;
      continue;
    }
    const std::uint32_t cp = ch.codePoint;
    const std::size_t n = ch.length;
    if (cp == 0x2028) out += "\\u2028";
    else if (cp == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  out_ += quote(k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separate();
  out_ += quote(s, escape_);
  return *this;
}
Writer& Writer::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}
Status Writer::number(double v) {
  if (!std::isfinite(v))
    return fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
  separate();
  out_ += formatNumber(v);
  return {};
}

}  // namespace quarlo::net::json
