#pragma once
// Talking to an authoritative DNS server with TSIG-signed messages over TCP: finding the zone of
// a name, reading a name's records, and replacing them by dynamic update (RFC 2136).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/asio.hpp"
#include "net/dns.hpp"
#include "net/expected.hpp"
#include "net/tsig.hpp"

namespace quarlo::net::dns {

// Each exchange (lookup, connect, request and reply) must be over within this time.
inline constexpr std::chrono::seconds kExchangeLimit{5};

struct Server {
  std::string host;  // a host name or an address literal, without brackets
  std::uint16_t port = 53;
};

// "HOST", "HOST:PORT", "[ADDR]", "[ADDR]:PORT" or a bare IPv6 address; port 53 by default.
Expected<Server> parseServer(std::string_view text);

enum class FailureKind {
  Unreachable,  // the server could not be looked up or connected to
  Timeout,      // no whole reply within kExchangeLimit
  BadReply,     // the reply is malformed or does not answer the request
  Rcode,        // the server answered with an error (rcode, and tsigError when it gave one)
  Unsigned,     // the reply carries no signature (rcode is what it claimed)
  Unverified,   // the reply's signature or its time does not check out
};

struct Failure {
  FailureKind kind = FailureKind::BadReply;
  std::uint16_t rcode = 0;
  std::uint16_t tsigError = 0;       // BADSIG, BADKEY, BADTIME, ...
  std::int64_t clockDifference = 0;  // BADTIME: the server's clock minus ours, in seconds
  std::string detail;                // the system's or the decoder's text, where there is one
};

template <class T>
using Outcome = Expected<T, Failure>;

// What a reply must match: the signed request it answers.
struct SentRequest {
  std::uint16_t id = 0;
  std::uint16_t opcode = 0;  // as it sits in the flags (shifted)
  Question asked;
  std::string mac;              // the request's MAC, which the reply's MAC covers
  std::int64_t timeSigned = 0;  // seconds since 1970
};

// The decoded reply to `sent`, judged as signedExchange describes; `now` is our clock.
Outcome<Message> readReply(std::string_view wire, const SentRequest& sent, const TsigKey& key, std::int64_t now);

// The reply to one signed request that asks `asked` (for an update: the zone, SOA, IN). A reply
// is accepted only when its ID, opcode and question (where it repeats one) match and
// its TSIG verifies and was made within the fudge of our clock; an unsigned BADSIG or BADKEY
// reply (the server cannot sign with a key it rejects) is reported as such, unverified.
// Replies with other RCODEs than NOERROR and NXDOMAIN are failures.
asio::awaitable<Outcome<Message>> signedExchange(Server server, std::string request, Question asked, TsigKey key);

// The zone that holds `name`: the owner of the SOA the server gives for it.
asio::awaitable<Outcome<std::string>> findZone(Server server, std::string name, TsigKey key);

// The records of `type` at `name` (none when the name does not exist).
asio::awaitable<Outcome<std::vector<Record>>> queryRecords(Server server, std::string name, std::uint16_t type,
                                                           TsigKey key);

// Replaces the record sets of `name` in `zone` with one UPDATE.
asio::awaitable<Outcome<void>> replaceRecords(Server server, std::string zone, std::string name,
                                              std::vector<RecordSet> sets, TsigKey key);

}  // namespace quarlo::net::dns
