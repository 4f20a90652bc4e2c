#pragma once
// Helpers shared by the engine's tests.
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "api_stand_in.hpp"
#include "fake_edge.hpp"
#include "model/var.hpp"
#include "quarlo/checks.hpp"
#include "quarlo/download.hpp"
#include "quarlo/locations.hpp"
#include "quarlo/probe.hpp"
#include "quarlo/run.hpp"

namespace quarlo::engine::testing {

using namespace std::chrono_literals;
using test::FakeEdge;
using test::FakeEdges;
using test::TestReply;
using test::TestRequest;

inline model::IpInfo candidate(const std::string& ip, std::int64_t port, bool tls) {
  model::IpInfo c;
  c.IP = ip;
  c.Port = port;
  c.Tls = tls;
  return c;
}

// A port on `address` that nothing listens on: connecting to it is refused.
inline std::uint16_t closedPort(const std::string& address) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address(address), 0});
  return probe.local_endpoint().port();  // closed again when `probe` goes
}

// Runs the tasks side by side on one io_context. Returns once every task has ended, the
// ones they started and abandoned included, with their values and the time that took.
template <class T>
std::vector<T> runAll(std::vector<boost::asio::awaitable<T>> tasks,
                      std::chrono::steady_clock::duration* took = nullptr) {
  boost::asio::io_context io;
  std::vector<std::future<T>> futures;
  for (auto& task : tasks) futures.push_back(boost::asio::co_spawn(io, std::move(task), boost::asio::use_future));
  const auto start = std::chrono::steady_clock::now();
  io.run();
  if (took) *took = std::chrono::steady_clock::now() - start;
  std::vector<T> values;
  for (auto& f : futures) values.push_back(f.get());
  return values;
}

inline test::FakeEdges::Options tlsEdges(std::vector<std::string> certNames = {}, std::string portcheckHost = {}) {
  test::FakeEdges::Options o;
  o.tls = true;
  o.certNames = std::move(certNames);
  o.portcheckHost = std::move(portcheckHost);
  return o;
}

inline test::TestReply reply(int status, std::string body, std::vector<net::Header> headers = {}) {
  test::TestReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

inline test::TestReply webSocketReply(test::TestWebSocket ws) {
  test::TestReply r;
  r.websocket = std::move(ws);
  return r;
}

// An edge that differs from a working one in one kind of answer, e.g.
// edgeWith(&test::FakeEdge::trace, always(reply(503, "..."))).
inline test::FakeEdge edgeWith(test::Answer test::FakeEdge::*kind, test::Answer answer) {
  test::FakeEdge e;
  e.*kind = std::move(answer);
  return e;
}
inline test::Answer always(test::TestReply r) {
  return [r](const test::TestRequest&) { return r; };
}

// What every request of the engine to an edge looks like: a GET naming the real host, with
// the browser agent and "Connection: close", and on TLS that host as the server name.
inline void expectEngineRequest(const test::TestRequest& r, const std::string& target, const std::string& host,
                                bool tls) {
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.header("Host"), host);
  EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.serverName, tls ? host : "");
}

// The checks as a probe runs them, each with a share of its own and no handshake limit.
inline boost::asio::awaitable<std::int64_t> sourcePortAlone(std::string ip, std::int64_t port, bool tls) {
  HandshakeShare share;
  co_return co_await CheckSourcePort(std::move(ip), port, tls, std::string(settings::kPortcheckHost), {}, share);
}
inline boost::asio::awaitable<bool> webSocketAlone(std::string ip, std::int64_t port, bool tls, std::string target) {
  HandshakeShare share;
  co_return co_await testWebSocketConnection(std::move(ip), port, tls, std::move(target), {}, share);
}

// Takes one slot of `slots` on `io` as soon as it runs, and gives it back after `busy`.
inline boost::asio::awaitable<void> occupySlot(boost::asio::io_context& io, SlotPool& slots,
                                               std::chrono::steady_clock::duration busy) {
  co_await slots.take();
  net::Timer timer(io, busy);
  co_await timer.async_wait();
  slots.giveBack();
}
inline void holdSlot(boost::asio::io_context& io, SlotPool& slots, std::chrono::steady_clock::duration busy) {
  boost::asio::co_spawn(io, occupySlot(io, slots, busy), boost::asio::detached);
}

inline LocationTable sampleTable() {
  LocationTable table;
  table["HKG"] = location{"HKG", 22.3, 113.9, "HK", "Asia Pacific", "Hong Kong"};
  table["LAX"] = location{"LAX", 33.9, -118.4, "US", "North America", "Los Angeles"};
  return table;
}

// Every test starts with the default run configuration, in an empty working directory of its
// own, which is put back afterwards.
class EngineTest : public test::ApiServerTest {
 protected:
  void SetUp() override {
    test::ApiServerTest::SetUp();
    home_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "quarlo-engine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    std::filesystem::current_path(scratch_);
  }
  void TearDown() override {
    std::filesystem::current_path(home_);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    test::ApiServerTest::TearDown();
  }
  const std::filesystem::path& scratch() const { return scratch_; }
  // What the engine prints goes to the fixture's console.
  net::Console& out() { return console().console; }
  // A dialer from the named interface, printing on the fixture's console.
  Dialer from(const std::string& iface) { return Dialer::forInterface(iface, out()); }

  RunConfig config_;

 private:
  std::filesystem::path home_, scratch_;
};

}  // namespace quarlo::engine::testing
