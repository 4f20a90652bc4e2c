#include "quarlo/edge_exchange.hpp"

namespace quarlo::engine {

asio::awaitable<net::HeldSlot> handshakeSlot(bool tls, SlotPool* slots) {
  if (!tls || slots == nullptr) co_return net::HeldSlot{};
  co_await slots->take();
  co_return net::HeldSlot(*slots);
}

asio::awaitable<EdgeReply> edgeExchange(net::tcp::socket socket, EdgeRequest request, net::HeldSlot handshakeSlot) {
  net::HttpRequest http;
  http.url = std::string(request.tls ? "https://" : "http://") + request.target;
  http.headers.push_back({"User-Agent", std::string(kEdgeUserAgent)});
  EdgeReply reply{Clock::now(), {}};
  reply.result = co_await net::pinnedExchange(std::move(socket), std::move(http), request.limits, request.session,
                                              std::move(handshakeSlot));
  co_return reply;
}

}  // namespace quarlo::engine
