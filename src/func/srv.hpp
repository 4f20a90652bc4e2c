#pragma once
#include <cstdint>
#include <string>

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

// The endpoint every API request is addressed to. Starts as the default host on 443 over HTTPS;
// start-up overwrites it once with the race winner.
Srv& SelectedSrv();

}  // namespace quarlo::func
