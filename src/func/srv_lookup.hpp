#pragma once
// The pieces of SRV discovery, with the resolver and the pauses as parameters so that they can
// be exercised against stand-ins.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "func/srv.hpp"
#include "net/expected.hpp"

namespace quarlo::func {

// How long discovery waits after a failed system lookup before it turns to DNS over HTTPS.
inline constexpr std::chrono::seconds kSrvFailurePause{10};
// A DNS-over-HTTPS exchange is one small POST; a resolver that takes longer than this is not answering.
inline constexpr std::chrono::seconds kDohTimeout{15};
// A DNS message is at most 65535 octets long.
inline constexpr std::size_t kDnsMessageCap = 65535;

// Puts entries in RFC 2782 order: priorities ascending; within one priority, repeatedly draw a
// number from 0 to the remaining weight sum and take the first entry (weight-0 entries placed
// first) whose running sum reaches it. So an entry comes next with a chance that follows its
// weight, and weight-0 entries only seldom come before weighted ones.
std::vector<SrvEntry> orderRfc2782(std::vector<SrvEntry> entries, std::mt19937_64& rng);

// The SRV entries of a reply to the system lookup, in reply order, or why there are none:
// a malformed message, an error code, no SRV answer, or a target that is not a host name.
Expected<std::vector<SrvEntry>> srvFromSystemReply(std::string_view wire);

// A host name as DNS allows it in a target: labels of letters, digits, '-' and '_' of 1 to 63
// octets, no '-' at either end of a label, at most 253 octets apart from the final "."; "." alone.
bool isHostName(std::string_view name);

// The system lookup itself (blocking; run it off the event loop).
Expected<std::vector<SrvEntry>> systemSrvLookup(const std::string& name);

// SrvInfo with its lookup and pause given.
boost::asio::awaitable<std::vector<SrvEntry>> srvInfoWith(std::function<Expected<std::vector<SrvEntry>>()> lookup,
                                                          std::chrono::steady_clock::duration pause,
                                                          net::Console& console);

// SrvInfoDoH against a given resolver address and port.
boost::asio::awaitable<std::vector<SrvEntry>> srvInfoDoHAt(std::string resolver, std::uint16_t port,
                                                           std::chrono::steady_clock::duration limit,
                                                           net::Console& console);

// The DNS-over-HTTPS query message for the SRV name with the given ID.
Expected<std::string> dohQuery(std::uint16_t id);

using SrvLookup = std::function<boost::asio::awaitable<std::vector<SrvEntry>>()>;
// SrvResult with its two lookups given.
boost::asio::awaitable<std::vector<Srv>> srvResultWith(SrvLookup system, SrvLookup doh, net::Console& console);

}  // namespace quarlo::func
