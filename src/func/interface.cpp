#include "func/interface.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "net/os.hpp"

namespace quarlo::func {

using net::errnoText;

Expected<boost::asio::ip::address> GetIPFromInterface(const std::string& name) {
  // The name reaches the kernel as a C string: one with an embedded NUL would silently name
  // a different interface, and one past IFNAMSIZ cannot name any.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos)
    return fail("failed to get interface: no such network interface");
  if (if_nametoindex(name.c_str()) == 0) {
    const int e = errno;
    return fail("failed to get interface: " +
                (e == ENODEV || e == ENXIO ? std::string("no such network interface") : errnoText(e)));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("failed to get addresses: " + errnoText(errno));
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      return boost::asio::ip::address(boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      const boost::asio::ip::address_v6 v6(bytes);
      if (v6.is_v4_mapped())
        return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    }
  }
  return fail("no valid IPv4 address found on interface " + name);
}

}  // namespace quarlo::func
