#pragma once
// The connections the engine opens, and what they cost in descriptors.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/asio.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"
#include "net/http.hpp"
#include "quarlo/run_config.hpp"

namespace quarlo::engine {

namespace asio = boost::asio;
using net::Clock;

inline constexpr auto kConnectLimit = std::chrono::seconds(1);  // every connect but the WebSocket check's

// What a connection is for. A probe may hold one of each of the probe's connections at once (the
// trace, the source-port check, the WebSocket check), so the descriptor budget counts one per
// entry before `ProbeCount`: a check that opens a connection of its own names it here, and the
// budget follows. The probe's table of checks (probe.cpp) fails to compile unless each of these
// has exactly one check. A download holds one connection, in the slot of a probe.
enum class Link {
  Trace,            // from the -i interface's address
  SourcePortCheck,  // from the address the system chooses
  WebSocketCheck,   // from the address the system chooses
  ProbeCount,       // not a connection: the number of the probe's connections above
  Download,         // from the -i interface's address
};
inline constexpr std::uint64_t kDescriptorsPerProbe = static_cast<std::uint64_t>(Link::ProbeCount);

// Descriptors a run may hold at once: kDescriptorsPerProbe for each probe that runs at once, what
// its worker loops hold themselves, and a reserve for the rest of the process.
inline constexpr std::uint64_t kDescriptorReserve = 64;
struct DescriptorBudget {
  std::uint64_t fixed = 0;  // the worker loops' own and the reserve

  // What `probes` probes at once need.
  std::uint64_t neededFor(std::uint64_t probes) const { return probes * kDescriptorsPerProbe + fixed; }
  // How many probes at once `limit` descriptors afford, at least one.
  std::uint64_t probesWithin(std::uint64_t limit) const {
    return limit >= neededFor(1) ? (limit - fixed) / kDescriptorsPerProbe : 1;
  }
};
DescriptorBudget descriptorBudget(const RunConfig& config);
// What a run with `config` asks of the process: one probe for each of its -max slots.
std::uint64_t descriptorsFor(const RunConfig& config);
// The same on the caller's loop alone. A limit below this is worth telling the user; one that
// only falls short of the worker loops' own descriptors makes the run slower (fewer probes at
// once), and the thread count must not change what a user is told.
std::uint64_t descriptorsOnOneLoop(const RunConfig& config);

// How the engine opens its connections: from the -i interface's address where the connection's
// Link says so, or from the one the system chooses. The interface is looked up once per run; when
// that failed, every connection that would have started from it says so on the console and is
// not opened. Connections that fail because the process has no descriptor left are counted, so
// the run can tell the user its results are incomplete instead of passing them off as dead
// addresses. Copies share the count.
class Dialer {
 public:
  Dialer() = default;  // no interface: the system chooses the local address
  static Dialer forInterface(const std::string& iface, net::Console& console);

  asio::awaitable<Expected<net::Connection, net::ConnectFailure>> connect(Link link, std::string ip, std::int64_t port,
                                                                          Clock::duration limit) const;
  // Connections refused so far for want of a descriptor.
  std::size_t descriptorShortages() const { return *shortages_; }

 private:
  Expected<std::optional<asio::ip::address>> local_ = std::optional<asio::ip::address>{};
  net::Console* console_ = nullptr;
  std::shared_ptr<std::atomic<std::size_t>> shortages_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quarlo::engine
