#pragma once
// A WebSocket client (RFC 6455, no extensions, no subprotocol) over a connection the caller opened.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "net/expected.hpp"
#include "net/slot_pool.hpp"
#include "net/tls_session.hpp"

namespace quarlo::net {

// Over `socket`: TLS when `tls` (SNI and verification against `host`), the opening handshake
// for `host` and `target`, one text message, then the next data message. One deadline, `limit`,
// bounds everything from the TLS handshake to the reply; a message longer than `maxMessage`
// fails. The connection is closed without a closing handshake. The socket is consumed. The value
// is the payload of the first data message received. With TLS, `resume` is offered for
// resumption (see tls.hpp for which sessions may be), and `handshakeSlot` is given back as
// soon as the TLS handshake is over (at once without TLS).
boost::asio::awaitable<Expected<std::string>> websocketRoundTrip(boost::asio::ip::tcp::socket socket, bool tls,
                                                                 std::string host, std::string target,
                                                                 std::string message,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 std::size_t maxMessage = 64 * 1024,
                                                                 TlsSession resume = {}, HeldSlot handshakeSlot = {});

}  // namespace quarlo::net
