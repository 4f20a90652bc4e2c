#include "server/endpoints/query.hpp"

namespace quarlo::server {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
// Decodes `s`; a broken escape ends it (none) when `strict`, else stays as it stands.
std::optional<std::string> decode(std::string_view s, bool strict) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1, lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (strict) return std::nullopt;
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> formDecode(std::string_view s) { return decode(s, /*strict*/ true); }

std::string formDecodeLenient(std::string_view s) { return *decode(s, /*strict*/ false); }

namespace {

bool decimal(std::string_view s, std::int64_t limit, std::int64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

Expected<CandidateFilter> parseCandidateQuery(std::string_view query) {
  std::optional<std::string> asn, port, iata;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return fail("malformed query: bad percent-encoding");
    std::optional<std::string>* slot = *name == "ASN"    ? &asn
                                       : *name == "Port" ? &port
                                       : *name == "IATA" ? &iata
                                                         : nullptr;
    if (slot == nullptr) continue;  // other parameters (cache breakers) change nothing
    if (slot->has_value()) return fail("malformed query: " + *name + " is given more than once");
    *slot = std::move(*value);
  }
  if (!asn || !port || !iata) return fail("malformed query: ASN, Port and IATA are all required");
  CandidateFilter f;
  if (!decimal(*asn, 4294967295LL, f.asn)) return fail("malformed query: ASN must be a number from 0 to 4294967295");
  if (!decimal(*port, 65535, f.port)) return fail("malformed query: Port must be a number from 0 to 65535");
  bool code = iata->size() == 3;
  for (char c : *iata) code = code && c >= 'A' && c <= 'Z';
  if (*iata != "0" && !code) return fail("malformed query: IATA must be 0 or three capital letters");
  f.iata = *iata;
  return f;
}

}  // namespace quarlo::server
