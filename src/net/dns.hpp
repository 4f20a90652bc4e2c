#pragma once
// The DNS message wire format (RFC 1035): the query and dynamic-update (RFC 2136) encoders and
// a careful decoder for replies that come from servers we do not control.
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
inline constexpr std::uint16_t kTypeTSIG = 250;
inline constexpr std::uint16_t kClassIN = 1;
inline constexpr std::uint16_t kClassNONE = 254;
inline constexpr std::uint16_t kClassANY = 255;

inline constexpr std::uint16_t kRcodeNoError = 0;
inline constexpr std::uint16_t kRcodeFormErr = 1;
inline constexpr std::uint16_t kRcodeServFail = 2;
inline constexpr std::uint16_t kRcodeNameError = 3;
inline constexpr std::uint16_t kRcodeNotImp = 4;
inline constexpr std::uint16_t kRcodeRefused = 5;
inline constexpr std::uint16_t kRcodeYXDomain = 6;
inline constexpr std::uint16_t kRcodeYXRRSet = 7;
inline constexpr std::uint16_t kRcodeNXRRSet = 8;
inline constexpr std::uint16_t kRcodeNotAuth = 9;
inline constexpr std::uint16_t kRcodeNotZone = 10;
// The TSIG record's own error field (RFC 8945).
inline constexpr std::uint16_t kTsigBadSig = 16;
inline constexpr std::uint16_t kTsigBadKey = 17;
inline constexpr std::uint16_t kTsigBadTime = 18;
inline constexpr std::uint16_t kTsigBadTrunc = 22;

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

// The data of a TSIG record (RFC 8945).
struct TsigData {
  std::string algorithm;         // absolute text form, as the sender wrote it
  std::uint64_t timeSigned = 0;  // seconds since 1970, 48 bits on the wire
  std::uint16_t fudge = 0;
  std::string mac;
  std::uint16_t originalId = 0;
  std::uint16_t error = 0;
  std::string other;
};

struct Record {
  std::size_t offset = 0;  // where the record starts in its message
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::string rdata;  // as on the wire (names in it may be compressed)
  SrvData srv;        // filled for SRV records
  TsigData tsig;      // filled for TSIG records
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

// Appends the uncompressed wire form of `name`, a domain name in text form with or without the
// final "." ("." alone is the root). Fails for a name that does not fit the wire format (an empty
// label, a label over 63 octets, over 255 in all).
Status appendName(std::string& out, std::string_view name);

// The form names are compared in: lower case (ASCII only, as DNS compares), ending in ".".
std::string canonicalName(std::string_view name);

// Whether `name` is a domain name the tool can own or update: letters, digits, '-' and '_' in
// labels that fit the wire format, with or without the final dot.
bool isUpdatableName(std::string_view name);

// Whether `name` equals `zone` or lies below it (both absolute or both not; case ignored).
bool inZone(std::string_view name, std::string_view zone);

// A standard query, one question, no other records; recursion desired (flags 0x0100) unless the
// query goes to the authoritative server itself. Fails as appendName does.
Expected<std::string> encodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t cls,
                                  bool recursionDesired = true);

// The records of one type at a name that an update puts in place of those it has there.
struct RecordSet {
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::vector<std::string> rdata;  // each record's data as on the wire
};

// An UPDATE message (RFC 2136) for `zone` that, for each set, deletes every record of its type at
// `name` and adds the set's records in class IN: the server applies the message whole or not at
// all, so the name is never seen without its records.
Expected<std::string> encodeUpdate(std::uint16_t id, std::string_view zone, std::string_view name,
                                   const std::vector<RecordSet>& sets);

// Decodes a whole message, every section. Every length is checked against the buffer,
// compression pointers may only point backwards, and names are limited to 255 octets.
// The record data of types that carry names (NS, CNAME, PTR, MX, SOA, SRV) and of A and AAAA
// must have exactly their form (an update's class-ANY deletions aside, which have none), and a
// TSIG record's data is read into its fields. Any violation
// fails the whole message.
Expected<Message> decodeMessage(std::string_view wire);

}  // namespace quarlo::net::dns
