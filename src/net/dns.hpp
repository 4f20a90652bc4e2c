#pragma once
// The DNS message wire format (RFC 1035): a query encoder and a careful decoder for replies
// that come from resolvers we do not control.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::net::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kRcodeNameError = 3;
inline constexpr std::size_t kMaxNameOctets = 255;  // wire form, length octets and root included

struct Question {
  std::string name;  // absolute text form, ending in "."
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;  // absolute text form, ending in "."
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::string rdata;  // as on the wire (names in it may be compressed)
  SrvData srv;        // filled for SRV records
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  std::uint16_t rcode() const { return flags & 0x000F; }
};

// A standard query with recursion desired (flags 0x0100), one question, no other records.
// `name` is a domain name in text form, with or without the final ".". Fails for a name
// that does not fit the wire format (an empty label, a label over 63 octets, over 255 in all).
Expected<std::string> encodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t cls);

// Decodes a whole message, every section. Every length is checked against the buffer,
// compression pointers may only point backwards, and names are limited to 255 octets.
// The record data of types that carry names (NS, CNAME, PTR, MX, SOA, SRV) and of A and AAAA
// must have exactly their form. Any violation fails the whole message.
Expected<Message> decodeMessage(std::string_view wire);

}  // namespace quarlo::net::dns
