#pragma once
// What goes in and out of the server as text: reply bodies, the checks every stored value
// passes, the candidate files of the import command and the subscription upload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"
#include "server/store.hpp"

namespace quarlo::server {

// The location table is handed to clients whole; they read replies of a few MiB at most.
inline constexpr std::size_t kMaxLocationBytes = 8u << 20;

// ---- reply bodies (compact JSON) ----
std::string encodeIntegers(const std::vector<std::int64_t>& values);
std::string encodeStrings(const std::vector<std::string>& values);
std::string encodeCandidates(const std::vector<model::IpInfo>& list);
std::string encodeSubInfo(const Subscription& s);
std::string encodeVersion(std::int64_t major, std::int64_t minor, std::int64_t patch);
// {"<key>":"<text>"}: the error envelope the client recognises ("err", "locations-err", "error").
std::string errorEnvelope(std::string_view key, std::string_view text);

// ---- checks ----
// The canonical text of an IPv4 or IPv6 address literal, empty when `text` is none.
std::string canonicalIp(std::string_view text);
// Checks one candidate and brings its address and uuid into canonical form. An empty uuid stays
// empty (the importer assigns one).
Status checkCandidate(model::IpInfo& c);
// The location array as the engine decodes it: a JSON array of objects whose "iata", "cca2",
// "region" and "city" are strings and "lat", "lon" numbers; not empty; no "locations-err".
Status checkLocations(std::string_view bytes);

// ---- the import command ----
// A JSON array of candidate objects (the keys of the /ip reply), or CSV with a header line naming
// the columns (ip, port, iata, asn required; tls, uuid, source_port, tcp_delay, speed optional).
// Every entry is checked; the first bad one fails the whole file.
Expected<std::vector<model::IpInfo>> parseCandidateFile(std::string_view text);

// ---- the subscription upload ----
// Decodes an uploaded result array (or null) and returns the address list to store: one
// "ip:port" a line, in upload order, repeats dropped. Checked are what is stored (each entry's
// "Ip" and "Port", the entry count) and that the body is JSON; other members are not read.
Expected<std::string> addressListFromUpload(std::string_view body, std::size_t maxEntries);

}  // namespace quarlo::server
