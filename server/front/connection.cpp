#include "server/front/front_impl.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/duration.hpp"
#include "net/hostport.hpp"
#include "server/front/access_log.hpp"
#include "server/front/metrics_reply.hpp"

namespace quarlo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using net::Clock;
using net::kTuple;

namespace {

double secondsSince(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Every X-Forwarded-For line, in arrival order, as one comma-separated list.
template <class Fields>
std::string forwardedFor(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!beast::iequals(f.name_string(), "X-Forwarded-For")) continue;
    if (!out.empty()) out += ',';
    out += std::string(f.value());
  }
  return out;
}

}  // namespace

void HttpFront::Impl::logRequest(const std::string& remote, std::string_view method, std::string_view target,
                                 std::string status, std::size_t bytes, Clock::time_point started,
                                 std::string_view note) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  std::string line = wallClock() + " " + remote + " \"" + std::string(method) + " " + loggableTarget(target) + "\" " +
                     status + " " + std::to_string(bytes) + " " + net::formatDuration(ns);
  if (!note.empty()) line += " (" + std::string(note) + ")";
  log(line);
}

// `body` must stay alive until this returns; it is written as it is, not copied.
template <class Stream>
asio::awaitable<bool> HttpFront::Impl::send(Stream& stream, int status, unsigned version, std::string_view contentType,
                                            std::string_view body, bool keepAlive,
                                            const std::vector<std::pair<std::string, std::string>>& headers) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, contentType);
  for (const auto& [name, value] : headers) res.set(name, value);
  res.body() = boost::span<const char>(body.data(), body.size());
  res.keep_alive(keepAlive);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(limits.writeTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec;
}

// Answers a request that could not be read, when there is anything useful to say.
template <class Stream>
asio::awaitable<void> HttpFront::Impl::refuse(Stream& stream, boost::system::error_code ec, const std::string& remote,
                                              Clock::time_point started) {
  int status = 400;
  std::string why = "malformed HTTP request";
  if (ec == http::error::header_limit) {
    status = 431;
    why = "request header larger than " + std::to_string(limits.headerLimit) + " bytes";
  } else if (ec == http::error::body_limit) {
    status = 413;
    why = "request body larger than " + std::to_string(limits.bodyLimit) + " bytes";
  } else if (ec == http::error::buffer_overflow) {
    status = 413;
    why = "chunk framing (a chunk-size line, extension or trailer) larger than " + std::to_string(limits.headerLimit) +
          " bytes";
  } else if (ec == beast::error::timeout) {
    logRequest(remote, "-", "-", "-", 0, started,
               "closed: no complete request within " + std::to_string(limits.readTimeout.count()) + "ms");
    co_return;
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
             ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
             ec == ssl::error::stream_truncated) {
    co_return;  // the peer went away, or shutdown cancelled the read
  }
  const std::string body = model::encodeError(model::kErrorMember, why);
  const bool sent = co_await send(stream, status, 11, kJson, body, false);
  logRequest(remote, "-", "-", std::to_string(status), 0, started, why + " (" + ec.message() + ")");
  metrics().observeRequest(kInvalidRequest, status, sent ? body.size() : 0, secondsSince(started));
}

// `metricsOnly`: a connection of the metrics listener.
template <class Stream>
asio::awaitable<void> HttpFront::Impl::serve(Stream& stream, SessionEntry& entry, const std::string& remote,
                                             const std::string& peerAddress, bool metricsOnly) {
  auto& lowest = beast::get_lowest_layer(stream);
  // The parser bounds the header and the body, but nothing of its own bounds a chunk-size line,
  // a chunk extension or a trailer: the read buffer does, so none of them can outgrow the
  // header limit (and every chunk carries body bytes, which the body limit counts).
  beast::flat_buffer buffer(limits.headerLimit);
  for (;;) {
    if (stopping) co_return;
    if (buffer.size() == 0) {
      // Only a connection with nothing of a request read yet counts as idle: shutdown may close
      // it without losing anything.
      entry.idle = true;
      lowest.expires_after(limits.readTimeout);
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(4096, limits.headerLimit)), kTuple);
      entry.idle = false;
      if (ec) co_return;  // closed by the peer, idle too long, or shut down
      buffer.commit(n);
    }
    const auto started = Clock::now();
    // One deadline for the whole request: a client that trickles bytes cannot hold the
    // connection longer than this.
    lowest.expires_after(limits.readTimeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser.body_limit(limits.bodyLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
      co_await refuse(stream, ec, remote, started);
      co_return;
    }
    const auto declared = parser.content_length();
    if (declared && *declared > limits.bodyLimit) {
      co_await refuse(stream, http::error::body_limit, remote, started);
      co_return;
    }
    auto& req = parser.get();
    Request request{std::string(req.method_string()),
                    std::string(req.target()),
                    {},
                    std::string(req[http::field::user_agent]),
                    peerAddress,
                    forwardedFor(req),
                    std::string(req[http::field::host]),
                    !std::is_same_v<Stream, beast::tcp_stream>};
    const std::string method = request.method, target = request.target;
    const Endpoint& endpoint = endpointFor(target);
    // A body is read only where one is taken, and only within the budget all connections share:
    // what is refused here is answered before a byte of it is read, and the connection closed. A
    // request the router refuses anyway (no client token, a wrong method) is answered as it would
    // be without a body.
    std::optional<Reply> refusal;
    std::optional<BodyShare> share;
    if (parser.chunked() || declared.value_or(0) > 0) {
      const std::size_t most = declared.value_or(limits.bodyLimit);
      if (!metricsOnly && endpoint.takesBody) {
        if (bodyBytes + most <= std::max(limits.bodyBudget, limits.bodyLimit)) share.emplace(bodyBytes, most);
        else refusal = errorReply(endpoint, 503, "the server is receiving too many request bodies; try again");
      } else {
        if (!metricsOnly) refusal = router.refusal(endpoint, request);
        if (!refusal) refusal = errorReply(endpoint, 413, "this request takes no body");
      }
    }
    if (!refusal && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      if (auto [ec, n] = co_await http::async_write(stream, cont, kTuple); ec) co_return;
    }
    if (!refusal && !parser.is_done()) {
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
        co_await refuse(stream, ec, remote, started);
        co_return;
      }
    }
    request.body = std::move(req.body());
    // Rendering the figures touches no database: no need to leave the event loop for it. (Not a
    // conditional expression: g++ 12 mishandles a co_await inside one.)
    Reply reply;
    if (refusal) reply = std::move(*refusal);
    else if (metricsOnly) reply = metricsReply(request);
    else if (!endpoint.usesStore) reply = answer(endpoint, request);
    else reply = co_await dispatch(endpoint, std::move(request));
    share.reset();  // the body has gone with the request
    const bool keepAlive = !refusal && req.keep_alive() && !stopping;
    std::size_t bytes = reply.bytes().size();
    if (bytes >= limits.largeReply && sendingBytes + bytes > limits.sendQueueLimit) {
      reply = errorReply(endpoint, 503, "too many replies are waiting for slow clients; try again");
      bytes = reply.bytes().size();
    }
    sendingBytes += bytes;
    const bool sent =
        co_await send(stream, reply.status, req.version(), reply.contentType, reply.bytes(), keepAlive, reply.headers);
    sendingBytes -= bytes;
    if (!metricsOnly) {
      logRequest(remote, method, target, std::to_string(reply.status), bytes, started,
                 sent ? reply.note : (reply.note.empty() ? "" : reply.note + "; ") + "reply not delivered");
      metrics().observeRequest(endpoint.label, reply.status, sent ? bytes : 0, secondsSince(started));
    }
    if (!sent || !keepAlive) co_return;
  }
}

// `admission` holds the connection's place in the counts while it lives.
asio::awaitable<void> HttpFront::Impl::session(tcp::socket socket, bool useTls, bool metricsOnly,
                                               [[maybe_unused]] Admission admission) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string peerAddress = ec ? "" : peer.address().to_string();
  const std::string remote = ec ? "-" : net::joinHostPort(peerAddress, peer.port());
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream plain(std::move(socket));
  if (!useTls) {
    SessionGuard guard(
        *this, [&plain] { plain.cancel(); }, !metricsOnly);
    co_await serve(plain, guard.entry(), remote, peerAddress, metricsOnly);
    plain.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *tls);
  SessionGuard guard(
      *this, [&stream] { beast::get_lowest_layer(stream).cancel(); }, !metricsOnly);
  beast::get_lowest_layer(stream).expires_after(limits.readTimeout);
  guard.entry().idle = true;  // no request has started yet
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  guard.entry().idle = false;
  if (hec) co_return;
  co_await serve(stream, guard.entry(), remote, peerAddress, metricsOnly);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

}  // namespace quarlo::server
