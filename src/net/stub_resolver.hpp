#pragma once
// Host name lookup of our own, for the statically linked build: a static C library cannot load
// its name-service modules, so there getaddrinfo finds nothing. Names are looked up in the hosts
// file first, then asked of the name servers the resolver configuration lists, over UDP and, for
// a truncated reply, over TCP. Blocking: callers run it on a thread of their own.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/expected.hpp"

namespace quarlo::net::stub {

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
inline constexpr const char* kHostsPath = "/etc/hosts";

struct NameServer {
  boost::asio::ip::address address;
  std::uint16_t port = 53;
};

struct ResolverConfig {
  std::vector<NameServer> servers;
  std::chrono::milliseconds timeout{5000};  // per try of one server, as the C library's default
  int attempts = 2;                         // rounds over all servers
};

// The "nameserver" lines (at most three, as the C library reads them) and the "timeout:" and
// "attempts:" options of a resolv.conf text. With no usable server the local one (127.0.0.1) is
// asked, as the C library does.
ResolverConfig parseResolvConf(std::string_view text);

// The addresses a hosts-file text gives `name` (its canonical name or an alias; case ignored).
std::vector<boost::asio::ip::address> hostsAddresses(std::string_view text, std::string_view name);

// The reply to one recursive query for `name` (absolute or not) and `type` in class IN: the first
// reply from the configured servers whose ID and question match, over TCP when the UDP reply is
// truncated. A server that fails, refuses or sends garbage is passed over for the next.
Expected<std::string> query(const ResolverConfig& config, std::string_view name, std::uint16_t type);

// The IPv4 and IPv6 addresses of `name`: from the hosts file when it names it, else from the
// name servers (A and AAAA). The error is "no such host" when the name does not exist or has no
// address, else what went wrong.
Expected<std::vector<boost::asio::ip::address>> lookupHost(std::string_view name, const ResolverConfig& config,
                                                           std::string_view hostsText);

// The configuration and hosts file of this machine, read anew each time (a missing file reads
// as empty).
ResolverConfig systemConfig();
std::string systemHosts();

}  // namespace quarlo::net::stub
