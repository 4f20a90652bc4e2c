#pragma once
// The test engine's inner parts, callable on their own: the location table, the probe of one
// address, the source-port and WebSocket checks, the download measurement and the run itself.
// A run's bookkeeping (slot pool, wait groups, counters, progress, result list) lives on the
// caller's io_context and is only touched there; each probe and download runs on one of the
// run's worker loops (see workers.hpp) and hands its outcome back to the caller's loop.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/asio.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"
#include "net/http.hpp"
#include "net/tls_session.hpp"
#include "quarlo/progress.hpp"

namespace quarlo::engine {

namespace asio = boost::asio;
using model::location;
using model::LocationTable;
using net::Clock;
// ---- time limits ----------------------------------------------------------------------------

inline constexpr auto kConnectLimit = std::chrono::seconds(1);            // every connect but the WebSocket's
inline constexpr auto kTraceLimit = std::chrono::seconds(1);              // the trace client's own limit
inline constexpr auto kTraceDeadline = std::chrono::seconds(2);           // from the trace start
inline constexpr auto kDownloadLimit = std::chrono::seconds(5);           // cuts every download
inline constexpr auto kSourcePortLimit = std::chrono::seconds(5);         // one source-port exchange
inline constexpr auto kWebSocketLimit = std::chrono::milliseconds(1500);  // the whole WebSocket check
inline constexpr int kSourcePortAttempts = 3;

// A real trace reply is a few hundred bytes and a port-check answer at most 20 digits: these
// caps keep a peer that sends far more from costing more than a few kilobytes per probe.
inline constexpr std::size_t kTraceBodyCap = 64 * 1024;
inline constexpr std::size_t kSourcePortBodyCap = 4 * 1024;
inline constexpr std::size_t kWebSocketMessageCap = 1024;

// ---- run configuration ---------------------------------------------------------------------

// What a test run takes from the options.
struct RunConfig {
  std::int64_t max = 50;           // probes and downloads at once
  std::int64_t speedtest = 5;      // download workers; 0 skips the speed phase
  std::string url = "default";     // download target, or "default": ask the API server
  std::string tcpurl = "default";  // trace host, or "default": ask the API server
  bool ws = false;                 // a failed WebSocket check drops the address
  std::string iface;               // -i: the interface connections start from
  std::size_t threads = 0;         // worker threads for probes and downloads; 0: one per hardware thread
};

// The options' part of the run, and the worker threads QUARLO_THREADS asks for.
RunConfig runConfig(const model::Options& options);
// A worker thread count from 1 to kMaxWorkerThreads as decimal text; 0 (the default: one per
// hardware thread) for no text or any other.
inline constexpr std::int64_t kMaxWorkerThreads = 1024;
std::size_t workerThreads(const char* setting);

// How the engine opens its connections. The probe's trace connection and the downloads start
// from the -i interface's address when one was given; the checks leave the local address to the
// system. The interface is looked up once per run; when that failed, every connection that would
// have started from it says so on the console and is not opened. Connections that fail because
// the process has no descriptor left are counted, so the run can tell the user its results are
// incomplete instead of passing them off as dead addresses. Copies share the count.
class Dialer {
 public:
  Dialer() = default;  // no interface: the system chooses the local address
  static Dialer forInterface(const std::string& iface, net::Console& console);

  asio::awaitable<Expected<net::Connection, net::ConnectFailure>> connect(std::string ip, std::int64_t port,
                                                                          Clock::duration limit) const;
  asio::awaitable<Expected<net::Connection, net::ConnectFailure>> connectUnbound(std::string ip, std::int64_t port,
                                                                                 Clock::duration limit) const;
  // Connections refused so far for want of a descriptor.
  std::size_t descriptorShortages() const { return *shortages_; }

 private:
  Expected<net::Connection, net::ConnectFailure> counted(Expected<net::Connection, net::ConnectFailure> c) const;

  Expected<std::optional<asio::ip::address>> local_ = std::optional<asio::ip::address>{};
  net::Console* console_ = nullptr;
  std::shared_ptr<std::atomic<std::size_t>> shortages_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Descriptors a run may hold at once: three connections a probe at the most (trace, source-port
// check, WebSocket check) for each of its -max probes, what its worker loops hold themselves,
// and a reserve for the rest of the process.
inline constexpr std::uint64_t kDescriptorsPerProbe = 3;
inline constexpr std::uint64_t kDescriptorReserve = 64;
std::uint64_t descriptorsFor(const RunConfig& config);
// The worker threads a run uses: the configured number, or one per hardware thread.
std::size_t workerThreadsOf(const RunConfig& config);

// ---- location table -------------------------------------------------------------------------

// Reads "locations.json" from the working directory, fetching and storing it through `client`
// first when it does not exist. Prints its progress on the client's console.
asio::awaitable<Expected<LocationTable>> loadLocations(const api::Client& client);

// ---- trace reply ----------------------------------------------------------------------------

// The reply shows the request's User-Agent came through unchanged.
bool traceEchoesAgent(std::string_view body);
// The data-centre code: the upper-case letters after the first "colo=" that has at least one.
std::optional<std::string> traceColo(std::string_view body);

// ---- TLS handshakes --------------------------------------------------------------------------

using net::SlotPool;

// A full TLS handshake costs milliseconds of CPU on each side. With hundreds of them started at
// once, each waits behind all the others, and the time limits meant for the network expire on
// our own queue. So each loop lets this many of its handshakes run at once; the others wait,
// and a limit's clock starts only once its handshake may begin.
inline constexpr std::size_t kHandshakesPerLoop = 128;

// How a probe's TLS connections go easy on the CPU: the session its connections to the
// port-check host share (the source-port check resumes it when there is one and leaves in it the
// session its exchange ended with, which the WebSocket check then resumes: one full handshake
// with that host per probe, not one per connection), and its loop's handshake slots (none: any
// number of handshakes at once).
struct HandshakeShare {
  net::TlsSession portcheckSession;
  SlotPool* slots = nullptr;
};

// A handshake slot from `share` for a TLS connection; an empty one for plain connections or
// without a share.
asio::awaitable<net::HeldSlot> handshakeSlot(bool tls, HandshakeShare* share);

// ---- checks (each over its own connection pinned to the address) ----------------------------

// The number the port-check host answers with, or 0 on any failure.
asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, Dialer dialer = {},
                                              HandshakeShare* share = nullptr);
// An optional sign and decimal digits, nothing else, within the signed 64-bit range.
Expected<std::int64_t> parseSourcePort(std::string_view body);
// Whether a WebSocket through the address echoes "ping"; `target` is host and path, no scheme.
asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer = {}, HandshakeShare* share = nullptr);

// ---- download -------------------------------------------------------------------------------

// KiB/s of the download target through the address, cut at 5 s; 0 on failure.
asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target,
                                         Dialer dialer = {});
// bytes / seconds / 1024, and 0 when no time passed.
double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed);

// ---- the probe ------------------------------------------------------------------------------

// Sees each successful probe connect: the socket's descriptor and its TcpDuration. For
// measurements only; the run works the same without one. It is called on the worker threads,
// possibly from several at once.
using ConnectObserver = std::function<void(int socket, std::int64_t tcpDuration)>;

struct ProbeContext {
  std::string traceHost;  // host and optional path, no scheme
  const LocationTable* table = nullptr;
  ConnectObserver onConnected;
  Dialer dialer;                  // opens the trace connection
  bool requireWebSocket = false;  // -ws
};

// Probes one candidate: the Result when the address passes, nothing when it is dropped. Its TLS
// handshakes take slots of `handshakeSlots`, the pool of the loop it runs on, when there is one.
asio::awaitable<std::optional<model::Result>> probeAddress(model::IpInfo candidate, const ProbeContext& context,
                                                           SlotPool* handshakeSlots = nullptr);

// ---- run machinery --------------------------------------------------------------------------

// Counts tasks; wait() returns once done() was called as often as the count.
class WaitGroup {
 public:
  WaitGroup(asio::any_io_executor executor, std::size_t count);
  void done();
  asio::awaitable<void> wait();

 private:
  std::size_t count_;
  asio::steady_timer wake_;
};

struct Targets {
  std::string download;  // host and path, no scheme
  std::string trace;     // host and optional path, no scheme
};

// The connectivity phase, then the speed phase, then the ranking: Quarlo after its targets
// and location table are settled. Progress goes to `console`.
asio::awaitable<std::vector<model::Result>> testCandidates(std::vector<model::IpInfo> candidates, RunConfig config,
                                                           Targets targets, const LocationTable& table,
                                                           net::Console& console, ConnectObserver onConnected = {});

}  // namespace quarlo::engine
