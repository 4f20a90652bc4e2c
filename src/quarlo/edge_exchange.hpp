#pragma once
// One HTTP exchange with an edge over a connection pinned to its address: what every request
// the engine sends to an edge (trace, source-port check, download) has in common.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "net/asio.hpp"
#include "net/http.hpp"
#include "net/slot_pool.hpp"
#include "net/tls_session.hpp"

namespace quarlo::engine {

namespace asio = boost::asio;
using net::Clock;
using net::SlotPool;

// The User-Agent of every request to an edge; the trace echoes it back.
inline constexpr std::string_view kEdgeUserAgent = "Mozilla/5.0";

// A full TLS handshake costs milliseconds of CPU on each side. With hundreds of them started at
// once, each waits behind all the others, and the time limits meant for the network expire on
// our own queue. So each loop lets this many of its handshakes run at once; the others wait,
// and a limit's clock starts only once its handshake may begin.
inline constexpr std::size_t kHandshakesPerLoop = 128;

// How a probe's TLS connections go easy on the CPU: the session its connections to the
// port-check host share (the source-port check resumes it when there is one and leaves in it the
// session its exchange ended with, which the WebSocket check then resumes: one full handshake
// with that host per probe, not one per connection), and the handshake slots of the loop it runs
// on (none: any number of handshakes at once).
struct HandshakeShare {
  net::TlsSession portcheckSession;
  SlotPool* slots = nullptr;
};

// A handshake slot of `slots` for a TLS connection; an empty one for plain connections or
// when there are no slots.
asio::awaitable<net::HeldSlot> handshakeSlot(bool tls, SlotPool* slots);

struct EdgeRequest {
  bool tls = false;                    // https, else http
  std::string target;                  // host and path, no scheme
  net::ExchangeLimits limits;          // their clock starts with the call
  net::TlsSession* session = nullptr;  // offered for resumption, then replaced by the one the exchange ends with
};

struct EdgeReply {
  Clock::time_point began;  // when the exchange started
  net::HttpResult result;
};

// GET of the request's target over `socket` (consumed), with the edge User-Agent; never follows a
// redirect. The caller takes the handshake slot first, so the limits' clock starts once the
// handshake may begin; it is given back as soon as the TLS handshake is over.
asio::awaitable<EdgeReply> edgeExchange(net::tcp::socket socket, EdgeRequest request, net::HeldSlot handshakeSlot);

}  // namespace quarlo::engine
