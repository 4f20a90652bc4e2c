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
// Decodes an uploaded result array (or null) and returns the address list to store: one
// "ip:port" a line, in upload order, repeats dropped. Checked are what is stored (each entry's
// "Ip" and "Port", the entry count) and that the body is JSON; other members are not read.
Expected<std::string> addressListFromUpload(std::string_view body, std::size_t maxEntries);

}  // namespace quarlo::server
