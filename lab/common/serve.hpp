#pragma once
// HTTP serving helpers shared by the lab's Beast-based daemons (DoH, edge farm, GOST stand-in).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace quarlo::lab {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads one request, refusing headers over 16 KiB and bodies over `bodyLimit`. Nothing when the
// peer closed, stalled past the stream's deadline or sent something that is not HTTP.
template <class Stream>
asio::awaitable<std::optional<Request>> readRequest(Stream& stream, beast::flat_buffer& buffer, std::size_t bodyLimit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(bodyLimit);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) co_return std::nullopt;
  co_return parser.release();
}

// With `headOnly` (the answer to a HEAD request) the headers say what the body would be, and the
// body itself is left out.
template <class Stream>
asio::awaitable<bool> writeReply(Stream& stream, unsigned status, std::string contentType, std::string body,
                                 bool keepAlive = false, bool headOnly = false) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(keepAlive);
  http::response_serializer<http::string_body> serializer(res);
  if (headOnly) {
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, serializer, kTuple);
  co_return !ec;
}

// The Host header without a port.
inline std::string hostOf(const Request& req) {
  std::string host(req[http::field::host]);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) host.resize(colon);
  return host;
}

// Closes the connection with a reset instead of an orderly close.
inline void resetConnection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

// Opens an acceptor on one address and port; the error text names both on failure.
inline std::optional<tcp::acceptor> listenOn(asio::io_context& io, const tcp::endpoint& ep, std::string& error,
                                             int backlog = 4096) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6())
    acceptor.set_option(asio::ip::v6_only(ep.address().to_v6() != asio::ip::address_v6::any()), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    error = "cannot listen on " + ep.address().to_string() + " port " + std::to_string(ep.port()) + ": " + ec.message();
    return std::nullopt;
  }
  return acceptor;
}

}  // namespace quarlo::lab
