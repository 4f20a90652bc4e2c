#include "func/interface.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quarlo::func {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

Outcome<boost::asio::ip::address> GetIPFromInterface(const std::string& name) {
  Outcome<boost::asio::ip::address> out;
  // The name reaches the kernel as a C string: one with an embedded NUL would silently name
  // a different interface, and one past IFNAMSIZ cannot name any.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) {
    out.err = "failed to get interface: no such network interface";
    return out;
  }
  if (if_nametoindex(name.c_str()) == 0) {
    const int e = errno;
    out.err = "failed to get interface: " + (e == ENODEV || e == ENXIO ? std::string("no such network interface") : errnoText(e));
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    out.err = "failed to get addresses: " + errnoText(errno);
    return out;
  }
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      out.value = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      return out;
    }
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      const boost::asio::ip::address_v6 v6(bytes);
      if (v6.is_v4_mapped()) {
        out.value = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        return out;
      }
    }
  }
  out.err = "no valid IPv4 address found on interface " + name;
  return out;
}

}  // namespace quarlo::func
