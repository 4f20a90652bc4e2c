// The WebSocket check against an edge that answers the opening handshake and the echo with
// arbitrary bytes. "{accept}" in the input becomes the Sec-WebSocket-Accept value for the
// client's key, so the fuzzer gets past the handshake without breaking SHA-1.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "fuzz_check.hpp"
#include "net/websocket.hpp"
#include "socket_peer.hpp"

using quarlo::fuzz::check;
namespace net = quarlo::net;

namespace {

constexpr std::size_t kMaxMessage = 4096;

std::string acceptFor(const std::string& head) {
  constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  const auto at = head.find(kName);
  if (at == std::string::npos) return {};
  const auto end = head.find("\r\n", at);
  const std::string key =
      head.substr(at + kName.size(), end - at - kName.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char encoded[32];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

// A named coroutine, not a lambda: g++ 12 gives two coroutine lambdas in an extern "C" function
// the same symbol.
boost::asio::awaitable<void> roundTrip(boost::asio::ip::tcp::socket socket,
                                       std::optional<quarlo::Expected<std::string>>& out) {
  out = co_await net::websocketRoundTrip(std::move(socket), false, "edge.example", "/ws", "ping",
                                         std::chrono::seconds(5), kMaxMessage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(quarlo::fuzz::text(data, size));
  std::optional<quarlo::Expected<std::string>> result;
  quarlo::fuzz::runAgainstPeer(
      [&](const std::string& head) {
        std::string reply = input;
        const std::string accept = acceptFor(head);
        for (auto at = reply.find("{accept}"); at != std::string::npos; at = reply.find("{accept}", at + accept.size()))
          reply.replace(at, 8, accept);
        return reply;
      },
      [&](boost::asio::ip::tcp::socket socket) { return roundTrip(std::move(socket), result); });
  check(result.has_value(), "the round trip completes");
  if (*result) check((*result)->size() <= kMaxMessage, "no message over the limit is handed on");
  return 0;
}
