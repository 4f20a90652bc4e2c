#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net/console.hpp"

namespace quarlo::func {

// One API server endpoint. Protocol true means HTTPS.
struct Srv {
  std::string Host;
  std::int64_t Port = 0;
  bool Protocol = false;

  // "https://host:port" or "http://host:port"; the port is always written, the host unchanged.
  std::string String() const;
  friend bool operator==(const Srv&, const Srv&) = default;
};

// One SRV record as a lookup delivers it; Target is the absolute name, ending in ".".
struct SrvEntry {
  std::string Target;
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
  friend bool operator==(const SrvEntry&, const SrvEntry&) = default;
};

// The endpoint an SRV entry names: the target without its last character and with every ".ip"
// taken out, the entry's port, and HTTPS exactly when the priority is 1.
Srv srvFromEntry(const SrvEntry& entry);

// "_quarlo-<token>._tcp.<domain>." from the build settings.
std::string srvQueryName();

// The host resolver's SRV lookup, in RFC 2782 order. On any failure it prints why, pauses 10 s
// and delivers nothing.
boost::asio::awaitable<std::vector<SrvEntry>> SrvInfo(net::Console& console);
// The same record through the DNS-over-HTTPS resolver of the build, in answer order.
boost::asio::awaitable<std::vector<SrvEntry>> SrvInfoDoH(net::Console& console);
// The candidate endpoints: the host resolver first, DNS over HTTPS when that finds nothing.
boost::asio::awaitable<std::vector<Srv>> SrvResult(net::Console& console);

}  // namespace quarlo::func
