#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>
#include <map>

#include <strings.h>
#include <thread>

#include "test_ca.hpp"

namespace quarlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string TestRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return h.value;
  return "";
}

struct TestHttpServer::Impl : std::enable_shared_from_this<Impl> {
  Options options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<TestRequest> requests;
  std::size_t connections = 0;
  std::deque<tcp::acceptor> moreAcceptors;  // listen(): a deque keeps each in place
  struct Load {
    std::size_t now = 0, peak = 0;
  };
  std::map<std::string, Load> inFlight;  // by target

  // Upgrades to a WebSocket and answers one message as `ws` says.
  template <class Stream>
  asio::awaitable<void> serveWebSocket(Stream& stream, http::request<http::string_body> req, TestWebSocket ws) {
    websocket::stream<Stream&> socket(stream);
    if (auto [ec] = co_await socket.async_accept(req, kTuple); ec) co_return;
    if (ws.raw) {
      co_await asio::async_write(stream, asio::buffer(*ws.raw), kTuple);
    } else {
      beast::flat_buffer message;
      if (auto [ec, n] = co_await socket.async_read(message, kTuple); ec) co_return;
      if (ws.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, ws.delay);
        co_await t.async_wait(kTuple);
      }
      socket.binary(ws.binary || (!ws.reply && !socket.got_text()));
      const std::string payload = ws.reply ? *ws.reply : beast::buffers_to_string(message.data());
      if (auto [ec, n] = co_await socket.async_write(asio::buffer(payload), kTuple); ec) co_return;
    }
    // Until the client goes away.
    char sink[4096];
    for (;;)
      if (auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple); ec) co_return;
  }

  // `served` names the target once the request is counted in flight; the caller uncounts it.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, TestRequest request, std::string& served) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) co_return;
    auto& req = parser.get();
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& f : req) request.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    request.body = req.body();
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
      auto& load = inFlight[request.target];
      load.peak = std::max(load.peak, ++load.now);
      served = request.target;
    }
    TestReply reply = handler(request);
    auto executor = co_await asio::this_coro::executor;
    if (reply.delay.count() > 0) {
      asio::steady_timer t(executor, reply.delay);
      co_await t.async_wait(kTuple);
    }
    if (reply.stall) {
      asio::steady_timer t(executor, std::chrono::hours(1));
      co_await t.async_wait(kTuple);
      co_return;
    }
    if (reply.closeWithoutReply) co_return;
    if (reply.websocket) {
      co_await serveWebSocket(stream, parser.release(), *reply.websocket);
      co_return;
    }
    if (reply.raw && !reply.endless) {
      co_await asio::async_write(stream, asio::buffer(*reply.raw), kTuple);
      co_return;
    }
    if (reply.streamBytes > 0 || reply.endless) {
      std::string head;
      if (reply.raw) {
        head = *reply.raw;
      } else {
        head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        for (const auto& h : reply.headers) head += h.name + ": " + h.value + "\r\n";
        if (!reply.endless) head += "Content-Length: " + std::to_string(reply.streamBytes) + "\r\n";
        head += "Connection: close\r\n\r\n";
      }
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple); ec) co_return;
      std::string chunk(256 * 1024, reply.filler);
      // A paced body goes out in slices of about 20 ms each.
      const std::size_t slice =
          reply.bytesPerSecond > 0
              ? static_cast<std::size_t>(std::clamp<std::uint64_t>(reply.bytesPerSecond / 50, 1, chunk.size()))
              : chunk.size();
      const auto start = std::chrono::steady_clock::now();
      std::uint64_t sent = 0;
      std::uint64_t left = reply.streamBytes;
      while (reply.endless || left > 0) {
        const std::size_t n = reply.endless ? slice : static_cast<std::size_t>(std::min<std::uint64_t>(left, slice));
        if (reply.bytesPerSecond > 0) {
          asio::steady_timer t(executor, start + std::chrono::microseconds(sent * 1'000'000 / reply.bytesPerSecond));
          co_await t.async_wait(kTuple);
        }
        sent += n;
        if (auto [ec, w] = co_await asio::async_write(stream, asio::buffer(chunk.data(), n), kTuple); ec) co_return;
        left -= reply.endless ? 0 : n;
      }
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& h : reply.headers) res.insert(h.name, h.value);
    res.body() = reply.body;
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, kTuple);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    TestRequest request;
    boost::system::error_code ec;
    request.localAddress = socket.local_endpoint(ec).address().to_string();
    if (options.silent) {
      asio::steady_timer t(io, std::chrono::hours(1));
      co_await t.async_wait(kTuple);
      co_return;
    }
    std::string served;
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, request, served);
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
      if (auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple); hec) co_return;
      if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
        request.serverName = sni;
      request.resumedTls = SSL_session_reused(stream.native_handle()) == 1;
      co_await serve(stream, request, served);
      stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    if (!served.empty()) {
      std::lock_guard lock(mu);
      --inFlight[served].now;
    }
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& from) {
    for (;;) {
      auto [ec, socket] = co_await from.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(Options options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.tls) {
    auto issued = TestCa::instance().issue(impl_->options.certNames);
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(issued.certPem));
    impl_->tls->use_private_key(asio::buffer(issued.keyPem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(1024);
  asio::co_spawn(impl_->io, impl_->acceptLoop(impl_->acceptor), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
  // The coroutines still waiting (stalled replies, the accept loops) hold no reference to the
  // server: the io_context destroys them with itself, so nothing is left behind.
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }
const std::string& TestHttpServer::address() const { return impl_->options.address; }

std::uint16_t TestHttpServer::listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  std::lock_guard lock(impl_->mu);
  auto& acceptor = impl_->moreAcceptors.emplace_back(impl_->io);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  asio::co_spawn(impl_->io, impl_->acceptLoop(acceptor), asio::detached);
  return acceptor.local_endpoint().port();
}

std::size_t TestHttpServer::peakConcurrent(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  const auto found = impl_->inFlight.find(target);
  return found == impl_->inFlight.end() ? 0 : found->second.peak;
}

std::string TestHttpServer::base(const std::string& host) const {
  std::string h = host.empty() ? impl_->options.address : host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(impl_->options.tls ? "https" : "http") + "://" + h + ":" + std::to_string(port());
}

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t TestHttpServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace quarlo::test
