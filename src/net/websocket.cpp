#include "net/websocket.hpp"

#include <memory>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/http.hpp"
#include "net/tls.hpp"

namespace quarlo::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

template <class Stream>
asio::awaitable<Expected<std::string>> roundTrip(websocket::stream<Stream>& ws, const std::string& host,
                                                 const std::string& target, const std::string& message,
                                                 std::size_t maxMessage) {
  ws.read_message_max(maxMessage);
  // The tcp_stream's deadline is the only time limit; Beast's own would fight it.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  if (auto [ec] = co_await ws.async_handshake(host, target, kTuple); ec)
    co_return fail("websocket handshake: " + describeError(ec));
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(message), kTuple); ec)
    co_return fail("websocket write: " + describeError(ec));
  beast::flat_buffer buffer;
  if (auto [ec, n] = co_await ws.async_read(buffer, kTuple); ec) co_return fail("websocket read: " + describeError(ec));
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace

asio::awaitable<Expected<std::string>> websocketRoundTrip(tcp::socket socket, bool tls, std::string host,
                                                          std::string target, std::string message,
                                                          std::chrono::steady_clock::duration limit,
                                                          std::size_t maxMessage) {
  Expected<std::string> out = fail("websocket: not attempted");
  auto executor = socket.get_executor();
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  stream->expires_after(limit);
  // Beast's own teardown after a protocol error (an oversized frame, say) reads from the bare
  // socket and ignores the stream's deadline, so a watchdog closes the socket at the limit.
  asio::steady_timer watchdog(executor, limit);
  watchdog.async_wait([stream](boost::system::error_code ec) {
    if (!ec) stream->socket().close(ec);
  });
  if (!tls) {
    websocket::stream<beast::tcp_stream&> ws(*stream);
    out = co_await roundTrip(ws, host, target, message, maxMessage);
  } else {
    websocket::stream<ssl::stream<beast::tcp_stream&>> ws(*stream, clientTlsContext());
    prepareClientTls(ws.next_layer().native_handle(), host);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple); ec) {
      out = fail(ec == beast::error::timeout ? "tls handshake: i/o timeout"
                                             : describeTlsFailure(ws.next_layer().native_handle(), describeError(ec)));
    } else {
      out = co_await roundTrip(ws, host, target, message, maxMessage);
    }
  }
  watchdog.cancel();
  boost::system::error_code ignored;
  stream->socket().close(ignored);
  co_return out;
}

}  // namespace quarlo::net
