#pragma once
// HTTP/1.1 over TCP and TLS, one exchange per connection, for C++20 coroutines.
// Beast stays inside http.cpp; callers see plain structs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/asio.hpp"
#include "net/byte_budget.hpp"
#include "net/expected.hpp"
#include "net/slot_pool.hpp"
#include "net/tls_session.hpp"

namespace quarlo::net {

using tcp = asio::ip::tcp;

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;      // sent in this order, after Host
  std::optional<std::string> body;  // Content-Length is added when present
};

struct HttpReply {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  std::uint64_t bodyBytes = 0;     // bytes of body received, also when they were discarded
  Clock::duration tlsHandshake{};  // how long the TLS handshake took; zero for http or one that did not end
  bool budgetSpent = false;        // the body was cut where the limits' byte budget ran out
};

// Where a failed exchange stopped: the request could not be formed, the exchange failed before
// the headers were in, or the body could not be read whole.
enum class HttpStage { Request, Exchange, Body };

// What ended a failed exchange, for a caller that tells a user why: its time limit, a reset by
// the peer, a failed TLS handshake, or anything else.
enum class HttpCause { Other, Timeout, Reset, Tls };

struct HttpFailure {
  HttpStage stage = HttpStage::Exchange;
  std::string text;   // readable, naming the method and URL
  HttpReply partial;  // what arrived before the failure: after a Body failure, the headers and part of the body
  HttpCause cause = HttpCause::Other;
};

using HttpResult = Expected<HttpReply, HttpFailure>;

struct ExchangeLimits {
  Clock::duration timeout = std::chrono::seconds(30);  // the whole exchange: connect (plain only) to last body byte
  std::size_t bodyCap = 32u << 20;                     // more body than this is a Body failure
  bool discardBody = false;                            // count the body without holding it
  ByteBudget* budget = nullptr;                        // shared with other exchanges: the body ends where it runs out
};

// Resolves the URL's host with the system resolver, connects, runs TLS for https (SNI and
// verification against the host or IP), writes the request, reads the reply, closes.
asio::awaitable<HttpResult> httpExchange(HttpRequest request, ExchangeLimits limits);

// The same over a connection the caller opened: the URL's host is never resolved, only used
// for Host, SNI and verification. "Connection: close" is sent. The socket is consumed. With
// `session` (https only), the session it holds is offered for resumption, and it is then replaced
// by the session this exchange ended with, or emptied when that one cannot be resumed.
// `handshakeSlot` is given back as soon as the TLS handshake is over (at once for http).
asio::awaitable<HttpResult> pinnedExchange(tcp::socket socket, HttpRequest request, ExchangeLimits limits,
                                           TlsSession* session = nullptr, HeldSlot handshakeSlot = {});

struct Connection {
  tcp::socket socket;
  Clock::time_point started;  // clock reading just before the connect
  Clock::time_point opened;   // when the connect completed (see connectTcp)
};

struct ConnectFailure {
  std::string text;               // "dial tcp host:port: ..."
  bool outOfDescriptors = false;  // the process had no descriptor left for the socket
  bool noLocalAddress = false;    // the interface to send from has no address of the family
};

// Connects to an address literal (or resolves a name) and port within `limit`, optionally from
// a given local address with the port left to the system. `opened` is read in the connect's own
// completion; a loop busy with other work (hundreds of probes doing TLS) runs that completion
// late, so where the kernel timed the handshake itself, `started` plus its time is taken when
// earlier.
asio::awaitable<Expected<Connection, ConnectFailure>> connectTcp(std::string host, std::int64_t port,
                                                                 Clock::duration limit,
                                                                 std::optional<asio::ip::address> local = std::nullopt);

// The kernel's time from sending a connected socket's SYN to receiving the SYN-ACK, when it has
// one that spans the whole handshake (no SYN was resent).
std::optional<Clock::duration> kernelHandshakeTime(int socket);

// Readable text of an I/O error ("connection refused", "time limit of 1s exceeded", ...).
std::string describeError(const boost::system::error_code& ec);

}  // namespace quarlo::net
