#pragma once
// Publishing the best addresses as a DNS name's A and AAAA records, by a TSIG-signed dynamic
// update to the name's authoritative server, only when they differ from what it holds.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "model/var.hpp"
#include "net/console.hpp"
#include "net/dns_client.hpp"

namespace quarlo::menu {

// The addresses for the records, in ranking order: the results on `port` (a record carries no
// port), at most `top` per family; when speeds were measured only those at or above the GOST
// step's threshold, otherwise all of them (ranked by connect time).
struct DnsChoice {
  std::vector<std::string> v4, v6;
  bool onPort = false;  // some result was on the port, fast enough or not
};
DnsChoice dnsChoice(const std::vector<model::Result>& results, std::int64_t port, bool speedMeasured, std::int64_t top);

// The one line that says why a DNS exchange failed.
std::string dnsFailureLine(const net::dns::Failure& failure, const net::dns::Server& server);

// Publishes the choice to -dns for -dns-name. A family without a chosen address is left alone,
// so the name never loses its records; every outcome, failures included, is one line.
boost::asio::awaitable<void> publishToDns(const std::vector<model::Result>& results, const model::Options& options,
                                          net::Console& console);

}  // namespace quarlo::menu
