#pragma once
// Publishing the fast addresses as the forwarder nodes of two GOST services.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "api/gost/gost.hpp"
#include "model/var.hpp"

namespace quarlo::menu {

// Addresses below this speed (KB/s) are not worth forwarding to.
inline constexpr double kGostMinSpeed = 2000;

// The two service documents: TLS addresses, and the others, in ranking order. Node names and
// addresses are "ip:port" with IPv6 left bare, as GOST's forwarder expects it.
struct GostServices {
  model::Services tls;
  model::Services plain;
};
GostServices gostServices(const std::vector<model::Result>& results, const std::string& tlsPort,
                          const std::string& plainPort);

// Whether a service without a node is published (emptying it) or left as GOST holds it.
enum class EmptyService { Publish, Keep };

// Publishes the admission object, then the two services listening on the given ports; every
// failure is printed and the next call is made anyway.
boost::asio::awaitable<void> publishToGost(const std::vector<model::Result>& results, gost::Client gost,
                                           std::string tlsPort, std::string plainPort, EmptyService empty);

}  // namespace quarlo::menu
