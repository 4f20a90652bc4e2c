// The WebSocket client against a small in-process WebSocket server with scripted behaviours.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <thread>

#include "http_server.hpp"
#include "memory.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "run.hpp"
#include "test_ca.hpp"

using namespace quarlo::net;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum class Mode { Echo, EchoBinary, Pong, Silent, HugeFrame };

class WsServer {
 public:
  WsServer(Mode mode, bool tls, std::string certName = "port.invalid") : mode_(mode) {
    if (tls) {
      auto cert = quarlo::test::TestCa::instance().issue({certName});
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert.certPem));
      tls_->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    }
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string target() const { return seenTarget_; }

 private:
  template <class Stream>
  asio::awaitable<void> serve(websocket::stream<Stream>& ws) {
    auto [aec] = co_await ws.async_accept(kTuple);
    if (aec) co_return;
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    seenText_ = ws.got_text();
    switch (mode_) {
      case Mode::Echo:
        ws.text(true);
        co_await ws.async_write(buffer.data(), kTuple);
        break;
      case Mode::EchoBinary:
        ws.binary(true);
        co_await ws.async_write(buffer.data(), kTuple);
        break;
      case Mode::Pong:
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("pong")), kTuple);
        break;
      case Mode::HugeFrame: {
        // A binary frame that announces 2 GiB and then sends nothing more.
        const unsigned char header[] = {0x82, 0x7F, 0, 0, 0, 0, 0x80, 0, 0, 0};
        co_await asio::async_write(ws.next_layer(), asio::buffer(header), kTuple);
        [[fallthrough]];
      }
      case Mode::Silent: {
        asio::steady_timer t(io_, 1h);
        co_await t.async_wait(kTuple);
      }
    }
  }
  asio::awaitable<void> connection(tcp::socket socket) {
    if (!tls_) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await serve(ws);
      co_return;
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
    if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple); ec) co_return;
    co_await serve(ws);
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, connection(std::move(s)), asio::detached);
    }
  }

  Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<ssl::context> tls_;
  std::thread thread_;
  std::string seenTarget_;
  bool seenText_ = false;
};

// A round trip laid flat for assertions.
struct WsExchange {
  bool ok = false;
  std::string error;
  std::string reply;
};

WsExchange roundTrip(std::uint16_t port, bool tls, std::chrono::milliseconds limit = 1500ms,
                     const std::string& host = "port.invalid") {
  auto outcome = quarlo::test::runAwaitable([&]() -> asio::awaitable<quarlo::Expected<std::string>> {
    auto c = co_await connectTcp("127.0.0.1", port, 1s);
    if (!c) co_return quarlo::fail(c.error().text);
    co_return co_await websocketRoundTrip(std::move(c->socket), tls, host, "/ws", "ping", limit);
  }());
  if (outcome) return {true, "", *outcome};
  return {false, outcome.error(), ""};
}

WsExchange roundTrip(const WsServer& server, bool tls, std::chrono::milliseconds limit = 1500ms) {
  return roundTrip(server.port(), tls, limit);
}

TEST(WebSocket, EchoesOverPlainAndTls) {
  for (bool tls : {false, true}) {
    for (Mode mode : {Mode::Echo, Mode::EchoBinary}) {
      WsServer server(mode, tls);
      auto r = roundTrip(server, tls);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.reply, "ping");
    }
  }
  WsServer pong(Mode::Pong, false);
  auto r = roundTrip(pong, false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.reply, "pong");
}

TEST(WebSocket, FailuresEndWithinTheLimit) {
  struct Case {
    Mode mode;
    bool tls;
    std::string certName;
  };
  const Case cases[] = {
      {Mode::Silent, false, "port.invalid"},
      {Mode::HugeFrame, false, "port.invalid"},
      {Mode::Echo, true, "other.invalid"},  // certificate for the wrong name
  };
  for (const auto& c : cases) {
    WsServer server(c.mode, c.tls, c.certName);
    const auto start = Clock::now();
    auto r = roundTrip(server, c.tls, 500ms);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// Beast reads an upgrade reply other than 101 whole, into a buffer of its own: one whose chunk
// framing never ends must stop at the client's read budget, not grow until the deadline.
TEST(WebSocket, EndlessUpgradeReplyIsReadWithBoundedMemory) {
  quarlo::test::TestHttpServer server([](const quarlo::test::TestRequest&) {
    quarlo::test::TestReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=";
    reply.filler = 'a';
    reply.endless = true;
    reply.bytesPerSecond = 200u << 20;
    return reply;
  });
  ASSERT_TRUE(quarlo::test::resetPeakResident());
  const long before = quarlo::test::residentKiB();
  const auto start = Clock::now();
  auto r = roundTrip(server.port(), false, 1s);
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("websocket handshake: reply exceeds"), std::string::npos) << r.error;
  EXPECT_LT(quarlo::test::peakResidentKiB() - before, 16 * 1024);
}

// The upgrade still works after its reply, TLS included, and a host whose identity cannot be
// set for verification fails before the TLS handshake.
TEST(WebSocket, TlsIdentityIsSetOrTheCheckFails) {
  quarlo::test::TestHttpServer server({.address = "127.0.0.1", .tls = true, .certNames = {"port.invalid"}},
                                      [](const quarlo::test::TestRequest&) {
                                        quarlo::test::TestReply reply;
                                        reply.websocket = quarlo::test::TestWebSocket{};
                                        return reply;
                                      });
  auto good = roundTrip(server.port(), true);
  ASSERT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.reply, "ping");
  auto zoned = roundTrip(server.port(), true, 1500ms, "fe80::1%lo");
  EXPECT_FALSE(zoned.ok);
  EXPECT_EQ(zoned.error.rfind("tls: cannot ", 0), 0u) << zoned.error;
  EXPECT_EQ(server.requests().size(), 1u) << "only the good check reached the server";
}

}  // namespace
