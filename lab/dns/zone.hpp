#pragma once
// The lab's authoritative answers: RFC 1035 queries in, replies out, from a small zone of
// A, AAAA, CNAME and SRV records, with switchable failures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::lab::dns {

enum Type : std::uint16_t { A = 1, CNAME = 5, AAAA = 28, SRV = 33, OPT = 41 };
enum Rcode : std::uint8_t { NoError = 0, FormErr = 1, ServFail = 2, NxDomain = 3, NotImp = 4, Refused = 5 };

struct Query {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // lower case, no final dot ("" for the root)
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::vector<std::uint8_t> question;  // the question section as received
};

// Decodes a query with exactly one question. Anything malformed (short, a name that runs off
// the end or loops, a response instead of a query) gives nothing.
std::optional<Query> parseQuery(const std::uint8_t* data, std::size_t size);

// Encodes a domain name ("a.b.c" or "a.b.c.", "." for the root) in wire form; nothing when a
// label is empty or longer than 63 octets or the whole name longer than 255.
std::optional<std::vector<std::uint8_t>> encodeName(std::string_view name);

struct Record {
  std::uint16_t type = 0;
  std::uint32_t ttl = 60;
  std::vector<std::uint8_t> rdata;
};

// How the zone answers, for the failure scenarios.
enum class Mode { Ok, ServFail, NxDomain, Refused, Empty, Garbage, Silent, Truncate };
std::optional<Mode> parseMode(std::string_view text);

// A resolver that fails only SRV lookups is the common trouble: SRV queries and all others
// each have their own mode.
struct Modes {
  Mode srv = Mode::Ok;
  Mode other = Mode::Ok;
};

class Zone {
 public:
  // Each returns false (and sets `error`) for an address, port or name it cannot encode.
  bool addAddress(const std::string& name, const std::string& address, std::string& error);
  bool addSrv(const std::string& name, std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
              const std::string& target, std::string& error);
  bool addCname(const std::string& name, const std::string& target, std::string& error);

  // The reply to one query, or nothing when the mode says to stay silent. `maxSize` is the
  // transport's limit: a larger reply is cut to its question with the TC bit set.
  std::optional<std::vector<std::uint8_t>> answer(const Query& query, Mode mode, std::size_t maxSize) const;

  // The reply to raw query bytes: FORMERR for a query that does not parse but has a header.
  std::optional<std::vector<std::uint8_t>> answer(const std::uint8_t* data, std::size_t size, Modes modes,
                                                  std::size_t maxSize) const;

 private:
  std::map<std::string, std::vector<Record>> records_;
};

}  // namespace quarlo::lab::dns
