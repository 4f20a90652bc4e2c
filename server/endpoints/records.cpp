#include "server/endpoints/records.hpp"

#include <arpa/inet.h>

#include <set>

#include "model/forms.hpp"
#include "net/hostport.hpp"
#include "net/json.hpp"

namespace quarlo::server {

namespace json = net::json;

// ---- reply bodies ----

std::string encodeIntegers(const std::vector<std::int64_t>& values) {
  json::Writer w;
  w.beginArray();
  for (auto v : values) w.integer(v);
  w.endArray();
  return w.take();
}

std::string encodeStrings(const std::vector<std::string>& values) {
  json::Writer w;
  w.beginArray();
  for (const auto& v : values) w.string(v);
  w.endArray();
  return w.take();
}

std::string encodeVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  json::Writer w;
  w.beginObject().key("Major").integer(major).key("Minor").integer(minor).key("Patch").integer(patch).endObject();
  return w.take();
}

// ---- addresses ----

std::string canonicalIp(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return "";
  const std::string s(text);
  unsigned char raw[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), raw) == 1) return inet_ntop(AF_INET, raw, out, sizeof out);
  if (inet_pton(AF_INET6, s.c_str(), raw) == 1) return inet_ntop(AF_INET6, raw, out, sizeof out);
  return "";
}

// ---- the targets ----

Status checkTarget(std::string_view s) {
  if (s.empty()) return fail("must not be empty");
  if (s.find("://") != std::string_view::npos)
    return fail("must not carry a scheme: the client adds http:// or https://");
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return fail("must not contain white space or control characters");
  if (s.find("err") != std::string_view::npos)
    return fail("must not contain the letters \"err\": clients take such a reply for an error");
  return {};
}

// ---- the subscription upload ----

Expected<std::string> addressListFromUpload(std::string_view body, std::size_t maxEntries) {
  auto doc = json::parse(body);
  if (!doc) return fail("the upload is not valid JSON: " + doc.error());
  if (doc->is_null()) return std::string();
  if (!doc->is_array()) return fail("the upload must be a JSON array of results or null");
  const auto& items = doc->get_array();
  if (items.size() > maxEntries)
    return fail("the upload holds " + std::to_string(items.size()) + " results; at most " + std::to_string(maxEntries) +
                " are accepted");
  std::string list;
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const auto& element : items) {
    ++index;
    const std::string where = "result " + std::to_string(index) + ": ";
    if (!element.is_object()) return fail(where + "not an object");
    // Only the address and port are stored and served. The other members are what edges told
    // the client (data centre, place names, speeds) and are not read: an odd value in one of
    // them must not cost the user the whole upload.
    std::string ip;
    std::int64_t port = 0;
    json::Fields f;
    f.add("Ip", ip).add("Port", port);
    if (auto decoded = f.decode(element); !decoded) return fail(where + decoded.error());
    const std::string canonical = canonicalIp(ip);
    if (canonical.empty()) return fail(where + "Ip " + json::quote(ip) + " is not an IPv4 or IPv6 address");
    if (port < 1 || port > 65535) return fail(where + "Port is outside 1..65535");
    std::string line = net::joinHostPort(canonical, port);
    if (seen.insert(line).second) list += line + "\n";
  }
  return list;
}

}  // namespace quarlo::server
