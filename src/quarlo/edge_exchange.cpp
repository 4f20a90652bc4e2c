#include "quarlo/edge_exchange.hpp"

namespace quarlo::engine {

asio::awaitable<net::HeldSlot> handshakeSlot(bool tls, HandshakeShare& share) {
  if (!tls || share.slots == nullptr) co_return net::HeldSlot{};
  co_await share.slots->take();
  co_return net::HeldSlot(*share.slots);
}

asio::awaitable<EdgeReply> edgeExchange(net::tcp::socket socket, EdgeRequest request, HandshakeShare& share) {
  net::HttpRequest http;
  http.url = std::string(request.tls ? "https://" : "http://") + request.target;
  http.headers.push_back({"User-Agent", std::string(kEdgeUserAgent)});
  auto slot = co_await handshakeSlot(request.tls, share);
  EdgeReply reply{Clock::now(), {}};
  net::TlsSession* session = request.portcheckSession ? &share.portcheckSession : nullptr;
  reply.result =
      co_await net::pinnedExchange(std::move(socket), std::move(http), request.limits, session, std::move(slot));
  co_return reply;
}

}  // namespace quarlo::engine
