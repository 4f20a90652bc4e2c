#pragma once
// Lookup of a network interface's IPv4 address, for sending from a chosen interface.
#include <boost/asio/ip/address.hpp>

#include <string>

#include "net/expected.hpp"

namespace quarlo::func {

// The first IPv4 address of the named interface, in the order the system lists them.
// An address the system stores in the IPv4-mapped IPv6 form comes back as plain IPv4,
// which is what a local bind for an IPv4 connection needs.
// An error says which step failed: "failed to get interface: " or "failed to get addresses: "
// followed by the system's reason, or "no valid IPv4 address found on interface " and the name.
Expected<boost::asio::ip::address> GetIPFromInterface(const std::string& name);

}  // namespace quarlo::func
