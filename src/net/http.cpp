#include "net/http.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "net/hostport.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace quarlo::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Beast's chunk parser keeps an unfinished chunk-size line, its extensions or the trailer in the
// reading buffer and has no limit of its own for them. Bounding the buffer is what stops a peer
// that never ends one: it holds at most the headers or one such piece, plus one read's bytes.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 64 * 1024;

std::string limitText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// "Get", "Post", "Put" as the start of an error text.
std::string methodWord(const std::string& method) {
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i)
    w += static_cast<char>(i == 0 ? method[i] : (method[i] >= 'A' && method[i] <= 'Z' ? method[i] + 32 : method[i]));
  return w;
}

// Why an exchange stopped, before the method and URL are put in front.
struct Stop {
  HttpStage stage;
  std::string why;
  HttpCause cause = HttpCause::Other;
};
using Step = Expected<void, Stop>;

Unexpected<Stop> stop(HttpStage stage, const boost::system::error_code& ec, const ExchangeLimits& limits) {
  if (ec == beast::error::timeout)
    return {{stage, "time limit of " + limitText(limits.timeout) + " exceeded", HttpCause::Timeout}};
  return {{stage, describeError(ec), ec == asio::error::connection_reset ? HttpCause::Reset : HttpCause::Other}};
}
Unexpected<Stop> stop(HttpStage stage, std::string why) { return {{stage, std::move(why)}}; }

std::string failureText(const HttpRequest& request, const std::string& why) {
  return methodWord(request.method) + " \"" + request.url + "\": " + why;
}

// The exchange's outcome from its last step and what was read.
HttpResult finish(const HttpRequest& request, Step step, HttpReply reply) {
  if (!step)
    return Unexpected<HttpFailure>{
        {step.error().stage, failureText(request, step.error().why), std::move(reply), step.error().cause}};
  return reply;
}

template <class Stream>
asio::awaitable<Step> exchangeOver(Stream& stream, const Url& url, const HttpRequest& request,
                                   const ExchangeLimits& limits, Clock::time_point deadline, bool askClose,
                                   HttpReply& response) {
  http::request<http::string_body> req;
  // Beast refuses some requests by throwing (a field value past 65,533 bytes, say, from a long
  // host a server told us to use): such a request cannot be built, and fails as one.
  std::string refused;
  try {
    req.version(11);
    req.method_string(request.method);
    req.target(url.target);
    req.set(http::field::host, url.authority);
    for (const auto& h : request.headers) req.insert(h.name, h.value);
    if (askClose) req.set(http::field::connection, "close");
    if (request.body) {
      req.body() = *request.body;
      req.content_length(request.body->size());
    }
  } catch (const std::exception& e) {
    refused = std::string("the request cannot be built: ") + e.what();
  }
  if (!refused.empty()) co_return stop(HttpStage::Request, std::move(refused));
  if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec)
    co_return stop(HttpStage::Exchange, ec, limits);

  beast::flat_buffer buffer(kReadBufferLimit);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the cap below is ours
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec)
    co_return stop(HttpStage::Exchange, ec, limits);
  response.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get())
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});

  std::vector<char> chunk(limits.discardBody ? 64 * 1024 : 8 * 1024);
  // Beast reads no more than the buffer's free capacity at a time: give it room for whole chunks.
  buffer.reserve(chunk.size());
  while (!parser.is_done()) {
    // A peer that keeps the socket always readable can starve the stream's own timer,
    // so the deadline is also checked here.
    if (Clock::now() >= deadline) co_return stop(HttpStage::Body, beast::error::timeout, limits);
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    std::size_t got = chunk.size() - parser.get().body().size;
    if (limits.budget != nullptr) {
      // Past the budget nothing counts: the body ends where it ran out.
      const auto granted = static_cast<std::size_t>(limits.budget->take(got));
      if (granted < got || limits.budget->spent()) {
        response.bodyBytes += granted;
        response.budgetSpent = true;
        break;
      }
    }
    response.bodyBytes += got;
    if (!limits.discardBody) {
      if (response.body.size() + got > limits.bodyCap)
        co_return stop(HttpStage::Body, "reply body exceeds the limit of " + std::to_string(limits.bodyCap) + " bytes");
      response.body.append(chunk.data(), got);
    }
    if (ec == http::error::need_buffer) continue;
    // A TLS peer that ends a read-until-close body without close_notify has still ended it.
    if (ec == ssl::error::stream_truncated && parser.need_eof()) break;
    if (ec == http::error::buffer_overflow) {
      Step tooLong = stop(HttpStage::Body, "chunk framing of the reply exceeds the limit of " +
                                               std::to_string(kReadBufferLimit) + " bytes");
      co_return tooLong;
    }
    if (ec) co_return stop(HttpStage::Body, ec, limits);
  }
  co_return Step{};
}

// Runs the exchange over a connected tcp_stream, adding TLS for https URLs.
asio::awaitable<Step> exchangeOnStream(beast::tcp_stream& tcpStream, const Url& url, const HttpRequest& request,
                                       const ExchangeLimits& limits, Clock::time_point deadline, bool askClose,
                                       HttpReply& response, TlsSession* session, HeldSlot handshakeSlot) {
  tcpStream.expires_at(deadline);
  if (!url.tls) {
    handshakeSlot.release();
    Step done = co_await exchangeOver(tcpStream, url, request, limits, deadline, askClose, response);
    tcpStream.socket().close();
    co_return done;
  }
  ssl::stream<beast::tcp_stream&> tlsStream(tcpStream, clientTlsContext());
  if (Status identity = prepareClientTls(tlsStream.native_handle(), url.host); !identity) {
    tcpStream.socket().close();
    Step refused = stop(HttpStage::Exchange, identity.error());
    co_return refused;
  }
  if (session != nullptr) offerTlsSession(tlsStream.native_handle(), *session);
  const auto handshakeBegan = Clock::now();
  auto [handshakeError] = co_await tlsStream.async_handshake(ssl::stream_base::client, kTuple);
  handshakeSlot.release();
  if (const auto ec = handshakeError) {
    tcpStream.socket().close();
    if (ec == beast::error::timeout) co_return stop(HttpStage::Exchange, ec, limits);
    Step failed = stop(HttpStage::Exchange, describeTlsFailure(tlsStream.native_handle(), describeError(ec)));
    // A peer that resets the connection in the handshake did not fail TLS: it went away.
    failed.error().cause = ec == asio::error::connection_reset ? HttpCause::Reset : HttpCause::Tls;
    co_return failed;
  }
  response.tlsHandshake = Clock::now() - handshakeBegan;
  Step done = co_await exchangeOver(tlsStream, url, request, limits, deadline, askClose, response);
  if (session != nullptr) *session = resumableTlsSession(tlsStream.native_handle());
  // No close_notify exchange: the connection is done with and a stalled peer must not hold us.
  tcpStream.socket().close();
  co_return done;
}

}  // namespace

std::string describeError(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return "connection closed by peer (EOF)";
  if (ec == http::error::header_limit) return "reply headers too large";
  if (ec == http::error::partial_message) return "connection closed in the middle of the reply";
  return ec.message();
}

asio::awaitable<HttpResult> httpExchange(HttpRequest request, ExchangeLimits limits) {
  HttpReply reply;
  auto url = parseUrl(request.url);
  if (!url) co_return finish(request, stop(HttpStage::Request, url.error()), std::move(reply));
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limits.timeout;

  auto endpoints = co_await resolveHost(url->host, url->port, deadline);
  if (!endpoints && Clock::now() >= deadline)
    co_return finish(request, stop(HttpStage::Exchange, beast::error::timeout, limits), std::move(reply));
  if (!endpoints)
    co_return finish(request, stop(HttpStage::Exchange, "lookup " + url->host + ": " + endpoints.error()),
                     std::move(reply));

  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  if (auto [ec, ep] = co_await stream.async_connect(*endpoints, kTuple); ec) {
    if (ec == beast::error::timeout) co_return finish(request, stop(HttpStage::Exchange, ec, limits), std::move(reply));
    co_return finish(request, stop(HttpStage::Exchange, "dial tcp " + url->authority + ": " + describeError(ec)),
                     std::move(reply));
  }
  Step done = co_await exchangeOnStream(stream, *url, request, limits, deadline, false, reply, nullptr, HeldSlot{});
  co_return finish(request, std::move(done), std::move(reply));
}

asio::awaitable<HttpResult> pinnedExchange(tcp::socket socket, HttpRequest request, ExchangeLimits limits,
                                           TlsSession* session, HeldSlot handshakeSlot) {
  HttpReply reply;
  auto url = parseUrl(request.url);
  if (!url) co_return finish(request, stop(HttpStage::Request, url.error()), std::move(reply));
  beast::tcp_stream stream(std::move(socket));
  Step done = co_await exchangeOnStream(stream, *url, request, limits, Clock::now() + limits.timeout, true, reply,
                                        session, std::move(handshakeSlot));
  co_return finish(request, std::move(done), std::move(reply));
}

asio::awaitable<Expected<Connection, ConnectFailure>> connectTcp(std::string host, std::int64_t port,
                                                                 Clock::duration limit,
                                                                 std::optional<asio::ip::address> local) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = "dial tcp " + joinHostPort(host, port) + ": ";
  const auto failed = [&where](std::string why, bool outOfDescriptors = false) {
    return Unexpected<ConnectFailure>{{where + why, outOfDescriptors}};
  };
  if (port < 0 || port > 65535) co_return failed("invalid port");
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    // Not an address literal: resolve it like any dialer would.
    auto found = co_await resolveHost(host, static_cast<std::uint16_t>(port), Clock::now() + limit);
    if (!found) co_return failed("lookup " + host + ": " + found.error());
    endpoint = found->front();
  }
  beast::tcp_stream stream(executor);
  auto& sock = stream.socket();
  sock.open(endpoint.protocol(), ec);
  if (!ec && local) {
    if (local->is_v4() != endpoint.address().is_v4()) ec = asio::error::address_family_not_supported;
    else sock.bind(tcp::endpoint(*local, 0), ec);
  }
  if (ec) {
    const bool exhausted = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
    co_return failed(describeError(ec), exhausted);
  }
  stream.expires_after(limit);
  const auto started = Clock::now();
  auto [cec] = co_await stream.async_connect(endpoint, kTuple);
  auto opened = Clock::now();
  if (cec) co_return failed(cec == beast::error::timeout ? "i/o timeout" : describeError(cec));
  if (auto handshake = kernelHandshakeTime(stream.socket().native_handle()))
    opened = std::min(opened, started + *handshake);
  co_return Connection{stream.release_socket(), started, opened};
}

std::optional<Clock::duration> kernelHandshakeTime(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return std::nullopt;
  // After a resent SYN the sample leaves out the wait before it; 0 is below the kernel's
  // resolution (a loopback handshake) and says nothing.
  if (info.tcpi_total_retrans != 0 || info.tcpi_rtt == 0) return std::nullopt;
  return std::chrono::microseconds(info.tcpi_rtt);
}

}  // namespace quarlo::net
