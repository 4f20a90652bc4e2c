#include "server/endpoints/records.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>

#include "model/csv.hpp"
#include "model/forms.hpp"
#include "model/var.hpp"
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

namespace {

// Binds a member that is shown but never acted on: a value of the wrong kind leaves the field
// as it was instead of failing the whole entry.
template <class T>
void addLenient(json::Fields& f, std::string_view key, T& target) {
  f.add(key, [&target](const json::bj::value& v) {
    T value{};
    if (json::decode(v, value)) target = value;
    return Status{};
  });
}

// The longest text kept of each field an upload describes a node with; a longer one is kept
// empty. A data-centre code is three letters and a country code two; region and city names are
// a few words (UTF-8 bytes: a city in Chinese characters takes three a character).
constexpr std::size_t kDataCenterBytes = 8, kCountryBytes = 8, kRegionBytes = 64, kCityBytes = 128;

void dropOverlong(std::string& field, std::size_t limit) {
  if (field.size() > limit) field.clear();
}

}  // namespace

Expected<Upload> readUpload(std::string_view body, std::size_t maxEntries) {
  auto doc = json::parse(body);
  if (!doc) return fail("the upload is not valid JSON: " + doc.error());
  if (doc->is_null()) return Upload{"", "null"};
  if (!doc->is_array()) return fail("the upload must be a JSON array of results or null");
  const auto& items = doc->get_array();
  if (items.size() > maxEntries)
    return fail("the upload holds " + std::to_string(items.size()) + " results; at most " + std::to_string(maxEntries) +
                " are accepted");
  Upload out;
  std::vector<model::Result> nodes;
  std::set<std::string> seen;
  std::size_t index = 0;
  for (const auto& element : items) {
    ++index;
    const std::string where = "result " + std::to_string(index) + ": ";
    if (!element.is_object()) return fail(where + "not an object");
    // The address and port make the feed and must be right. The other members are what edges
    // told the client (data centre, place names, speeds): an odd value in one of them must not
    // cost the user the whole upload.
    model::Result r;
    json::Fields f;
    f.add("Ip", r.Ip).add("Port", r.Port);
    addLenient(f, "SourcePort", r.SourcePort);
    addLenient(f, "TLS", r.TLS);
    addLenient(f, "DataCenter", r.DataCenter);
    addLenient(f, "Region", r.Region);
    addLenient(f, "Country", r.Country);
    addLenient(f, "City", r.City);
    addLenient(f, "TcpDuration", r.TcpDuration);
    addLenient(f, "DownloadSpeed", r.DownloadSpeed);
    if (auto decoded = f.decode(element); !decoded) return fail(where + decoded.error());
    const std::string canonical = canonicalIp(r.Ip);
    if (canonical.empty()) return fail(where + "Ip " + json::quote(r.Ip) + " is not an IPv4 or IPv6 address");
    if (r.Port < 1 || r.Port > 65535) return fail(where + "Port is outside 1..65535");
    r.Ip = canonical;
    dropOverlong(r.DataCenter, kDataCenterBytes);
    dropOverlong(r.Country, kCountryBytes);
    dropOverlong(r.Region, kRegionBytes);
    dropOverlong(r.City, kCityBytes);
    std::string line = net::joinHostPort(canonical, r.Port);
    if (!seen.insert(line).second) continue;
    out.lines += line + "\n";
    nodes.push_back(std::move(r));
  }
  // Stored as received: the page and the feed escape the texts where they show them.
  const auto stored = [&nodes] { return model::encodeResults(nodes, json::Writer::Escape::Json); };
  auto encoded = stored();
  if (encoded && out.lines.size() + encoded->size() > kRecordBytes) {
    // Texts full of characters JSON escapes can still pass the budget: the addresses are what
    // the feed needs, so the descriptions go.
    for (auto& n : nodes) n.DataCenter.clear(), n.Region.clear(), n.Country.clear(), n.City.clear();
    encoded = stored();
  }
  if (!encoded) return fail("the upload's nodes cannot be stored: " + encoded.error());
  if (out.lines.size() + encoded->size() > kRecordBytes)
    return fail("the upload's " + std::to_string(nodes.size()) + " results take more than " +
                std::to_string(kRecordBytes) + " bytes to store");
  out.nodes = std::move(*encoded);
  return out;
}

std::vector<model::Result> storedNodes(const std::string& lines, const std::string& nodes) {
  std::vector<model::Result> out;
  if (auto doc = json::parse(nodes); doc && (doc->is_array() || doc->is_null())) {
    const Status decoded = json::decodeArray(*doc, out, [](const json::bj::value& v, model::Result& r) {
      json::Fields f;
      f.add("Ip", r.Ip).add("Port", r.Port).add("SourcePort", r.SourcePort).add("TLS", r.TLS);
      f.add("DataCenter", r.DataCenter).add("Region", r.Region).add("Country", r.Country).add("City", r.City);
      f.add("TcpDuration", r.TcpDuration).add("DownloadSpeed", r.DownloadSpeed);
      return f.decode(v);
    });
    if (decoded) return out;
  }
  // Stored before the fields were kept: the address lines are all there is.
  out.clear();
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line(lines.data() + at, end - at);
    at = end + 1;
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view host = line.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    model::Result r;
    r.Ip = std::string(host);
    r.Port = std::atoll(std::string(line.substr(colon + 1)).c_str());
    out.push_back(std::move(r));
  }
  return out;
}

std::string encodeNodesCsv(const std::vector<model::Result>& nodes) {
  // Text cells are made safe for a spreadsheet exactly as the tool's own result file makes them.
  using model::csvField;
  std::string out = "ip,port,source_port,tls,data_center,region,country,city,tcp_duration_ns,download_speed_kbps\r\n";
  for (const auto& n : nodes) {
    out += csvField(n.Ip) + "," + std::to_string(n.Port) + "," + std::to_string(n.SourcePort) + "," +
           (n.TLS ? "true" : "false") + "," + csvField(n.DataCenter) + "," + csvField(n.Region) + "," +
           csvField(n.Country) + "," + csvField(n.City) + "," + std::to_string(n.TcpDuration) + "," +
           json::formatNumber(n.DownloadSpeed) + "\r\n";
  }
  return out;
}

std::string encodeNodesJson(const std::vector<model::Result>& nodes) {
  if (nodes.empty()) return "[]";
  auto encoded = model::encodeResults(nodes);  // numbers read back from storage are finite
  return encoded ? *encoded : "[]";
}

}  // namespace quarlo::server
