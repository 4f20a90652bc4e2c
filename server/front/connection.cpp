#include "server/front/front_impl.hpp"

#include <array>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/duration.hpp"
#include "net/hostport.hpp"
#include "server/endpoints/client_address.hpp"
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

// After a refusal that closes the connection: reads and drops what the client still sends, at
// most `most` bytes or for `within`. Closing with unread bytes makes the kernel send a reset,
// which can destroy the reply before the client has read it. A plain connection is half-closed
// first, so the client sees the reply end at once; charged to no body budget.
template <class Stream>
asio::awaitable<void> drainArriving(Stream& stream, std::size_t most, std::chrono::milliseconds within) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(within);
  std::array<char, 4096> scratch;
  for (std::size_t dropped = 0; dropped < most;) {
    auto [rec, n] =
        co_await stream.async_read_some(asio::buffer(scratch.data(), std::min(scratch.size(), most - dropped)), kTuple);
    if (rec) co_return;
    dropped += n;
  }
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
                                              Clock::time_point started, std::size_t bodyLimit) {
  int status = 400;
  std::string why = "malformed HTTP request";
  if (ec == http::error::header_limit) {
    status = 431;
    why = "request header larger than " + std::to_string(limits.headerLimit) + " bytes";
  } else if (ec == http::error::body_limit) {
    status = 413;
    why = "request body larger than " + std::to_string(bodyLimit) + " bytes";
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
  // A body too large is still arriving; malformed bytes are not worth waiting for.
  if (sent && status == 413) co_await drainArriving(stream, limits.drainBytes, limits.drainTime);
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
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // No endpoint takes more; each one's own limit is applied once the path is known.
    parser.body_limit(limits.bodyLimit);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
      co_await refuse(stream, ec, remote, started, limits.bodyLimit);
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
    const std::size_t bodyLimit =
        endpoint.bodyLimit == 0 ? limits.bodyLimit : std::min(endpoint.bodyLimit, limits.bodyLimit);
    const auto declared = parser.content_length();
    if (declared && *declared > bodyLimit) {
      co_await refuse(stream, http::error::body_limit, remote, started, bodyLimit);
      co_return;
    }
    // A body is read only where one is taken, and only once the request would be answered: what
    // is refused here (no client token, a wrong method or upload token, no body taken) is
    // answered before a byte of it is read, and the connection closed.
    std::optional<Reply> refusal;
    if (parser.chunked() || declared.value_or(0) > 0) {
      if (!metricsOnly) refusal = router.refusal(endpoint, request);
      if (!refusal && (metricsOnly || !endpoint.takesBody))
        refusal = errorReply(endpoint, 413, "this request takes no body");
    }
    if (!refusal && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      if (auto [ec, n] = co_await http::async_write(stream, cont, kTuple); ec) co_return;
    }
    // The body grows by what arrives, charged to the budgets as it comes: a length declared and
    // never sent costs nothing.
    std::optional<BodyShare> share;
    if (!refusal && !parser.is_done()) {
      auto client = clientAddress(peerAddress, request.forwardedFor, limits.trustedProxies);
      share.emplace(*this, client ? *client : peerAddress);
      parser.body_limit(bodyLimit);
      constexpr std::size_t kStep = 16 * 1024;
      std::string& body = request.body;
      for (;;) {
        const std::size_t had = body.size();
        body.resize(had + kStep);
        req.body().data = body.data() + had;
        req.body().size = kStep;
        // Some at a time: each piece is charged as soon as it is in.
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        const std::size_t got = kStep - req.body().size;
        body.resize(had + got);
        if (auto full = share->add(got)) {
          refusal = errorReply(endpoint, 503, *full);
          break;
        }
        if (ec && ec != http::error::need_buffer) {
          co_await refuse(stream, ec, remote, started, bodyLimit);
          co_return;
        }
        if (parser.is_done()) break;
      }
      if (refusal) request.body = {};
    }
    const bool bodyLeft = !parser.is_done();
    // Rendering the figures touches no database: no need to leave the event loop for it. (Not a
    // conditional expression: g++ 12 mishandles a co_await inside one.)
    Reply reply;
    if (refusal) reply = std::move(*refusal);
    else if (metricsOnly) reply = metricsReply(request);
    else if (endpoint.usesStore) reply = co_await dispatch(endpoint, std::move(request), workers);
    else reply = answer(endpoint, request, /*mayRender*/ false);
    if (reply.status == kNotRendered) reply = co_await dispatch(endpoint, std::move(request), renderer);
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
    if (sent && bodyLeft) co_await drainArriving(stream, limits.drainBytes, limits.drainTime);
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
