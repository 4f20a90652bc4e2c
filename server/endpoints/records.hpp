#pragma once
// What goes in and out of the endpoints as text: reply bodies, addresses and the subscription
// upload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::server {

// ---- reply bodies (compact JSON) ----
std::string encodeIntegers(const std::vector<std::int64_t>& values);
std::string encodeStrings(const std::vector<std::string>& values);
std::string encodeVersion(std::int64_t major, std::int64_t minor, std::int64_t patch);

// ---- addresses ----
// The canonical text of an IPv4 or IPv6 address literal, empty when `text` is none.
std::string canonicalIp(std::string_view text);
// ---- the targets ----
// A "/speed" or "/tcpurl" text the client can use: no scheme, no white space, and nothing that
// clients would take for an error reply.
Status checkTarget(std::string_view text);

// ---- the subscription upload ----
// The most a stored record (its address lines and its nodes) takes, whatever was uploaded: past
// it the nodes' texts are dropped, and an upload whose addresses alone pass it is refused.
inline constexpr std::size_t kRecordBytes = 512 * 1024;

struct Upload {
  std::string lines;  // one "ip:port" a line
  std::string nodes;  // the same nodes with their fields, a JSON array (null when there are none)
};
// Decodes an uploaded result array (or null): the nodes in upload order, repeats of an address
// dropped. Refused are only a body that is not JSON, too many entries, an entry without a usable
// "Ip" and "Port", and addresses that alone pass kRecordBytes; any other member that is missing,
// odd or longer than its bound is kept at its empty value.
Expected<Upload> readUpload(std::string_view body, std::size_t maxEntries);

// The nodes of a stored subscription, best first, with the fields their upload carried (only
// address and port for records stored before the fields were kept).
std::vector<model::Result> storedNodes(const std::string& lines, const std::string& nodes);
// The nodes as the feed's CSV form: a header line, then one line each, RFC 4180 quoting.
std::string encodeNodesCsv(const std::vector<model::Result>& nodes);
// The nodes as the feed's JSON form: an array of the upload's objects, [] when there are none.
std::string encodeNodesJson(const std::vector<model::Result>& nodes);

}  // namespace quarlo::server
