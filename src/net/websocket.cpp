#include "net/websocket.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/stream_traits.hpp>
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

// All that is read before the WebSocket is open: the TLS handshake and the upgrade reply.
constexpr std::size_t kUpgradeReadLimit = 64 * 1024;

// Beast reads any upgrade reply but a 101 whole, into a buffer of its own without a size limit,
// chunk framing included. A stream's rate policy is Beast's hook into every read: this one grants
// kUpgradeReadLimit bytes until the upgrade is done, so a reply that never ends stalls into the
// deadline with its memory bounded. After the upgrade, read_message_max bounds what is read.
class UpgradeReadBudget {
 public:
  void lift() { remaining_ = kUnlimited; }
  bool spent() const { return remaining_ == 0; }

 private:
  friend beast::rate_policy_access;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const { return remaining_; }
  std::size_t available_write_bytes() const { return kUnlimited; }
  void transfer_read_bytes(std::size_t n) {
    if (remaining_ != kUnlimited) remaining_ -= std::min(n, remaining_);
  }
  void transfer_write_bytes(std::size_t) {}
  void on_timer() {}

  std::size_t remaining_ = kUpgradeReadLimit;
};

using CheckStream = beast::basic_stream<tcp, asio::any_io_executor, UpgradeReadBudget>;

template <class Stream>
asio::awaitable<Expected<std::string>> roundTrip(websocket::stream<Stream>& ws, const std::string& host,
                                                 const std::string& target, const std::string& message,
                                                 std::size_t maxMessage) {
  ws.read_message_max(maxMessage);
  // The tcp_stream's deadline is the only time limit; Beast's own would fight it.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto& budget = beast::get_lowest_layer(ws).rate_policy();
  if (auto [ec] = co_await ws.async_handshake(host, target, kTuple); ec) {
    Expected<std::string> failed =
        fail("websocket handshake: " +
             (budget.spent() ? "reply exceeds " + std::to_string(kUpgradeReadLimit) + " bytes" : describeError(ec)));
    co_return failed;
  }
  budget.lift();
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
                                                          std::size_t maxMessage, TlsSession resume,
                                                          HeldSlot handshakeSlot) {
  Expected<std::string> out = fail("websocket: not attempted");
  auto executor = socket.get_executor();
  auto stream = std::make_shared<CheckStream>(std::move(socket));
  stream->expires_after(limit);
  // Beast's own teardown after a protocol error (an oversized frame, say) reads from the bare
  // socket and ignores the stream's deadline, so a watchdog closes the socket at the limit.
  asio::steady_timer watchdog(executor, limit);
  watchdog.async_wait([stream](boost::system::error_code ec) {
    if (!ec) stream->socket().close(ec);
  });
  if (!tls) {
    handshakeSlot.release();
    websocket::stream<CheckStream&> ws(*stream);
    out = co_await roundTrip(ws, host, target, message, maxMessage);
  } else {
    websocket::stream<ssl::stream<CheckStream&>> ws(*stream, clientTlsContext());
    offerTlsSession(ws.next_layer().native_handle(), resume);
    if (Status identity = prepareClientTls(ws.next_layer().native_handle(), host); !identity) {
      out = identity.failure();
    } else {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      handshakeSlot.release();
      if (ec)
        out =
            fail(ec == beast::error::timeout ? "tls handshake: i/o timeout"
                                             : describeTlsFailure(ws.next_layer().native_handle(), describeError(ec)));
      else out = co_await roundTrip(ws, host, target, message, maxMessage);
    }
  }
  watchdog.cancel();
  boost::system::error_code ignored;
  stream->socket().close(ignored);
  co_return out;
}

}  // namespace quarlo::net
