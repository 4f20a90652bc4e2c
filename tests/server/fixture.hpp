#pragma once
// A real quarlo-server in this process: a fresh database of either backend, the router and the
// HTTP front on loopback listeners, served from a thread of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_response.hpp"
#include "model/var.hpp"
#include "net/http.hpp"
#include "server/endpoints/router.hpp"
#include "server/front/http_front.hpp"
#include "server/store/store.hpp"

namespace quarlo::test {

enum class Backend { Sqlite, Postgres };
std::string backendName(const testing::TestParamInfo<Backend>& info);

// The subscription token the fixtures configure, and a second one that is not configured.
inline constexpr std::string_view kTestSubToken = "3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8a9b0c";
inline constexpr std::string_view kOtherSubToken = "3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8a9b0d";

// An empty database for one test: a file in a temporary directory, or a new database on the
// process's PostgreSQL cluster. `skip` is set when the backend cannot run here.
class TestDatabase {
 public:
  explicit TestDatabase(Backend backend);
  ~TestDatabase();
  const std::string& url() const { return url_; }
  const std::string& skip() const { return skip_; }

 private:
  std::string url_, dir_, skip_;
};

// One quarlo-server command run in this process, with what it wrote.
struct CommandRun {
  int status;
  std::string out, err;
};
CommandRun command(const std::vector<std::string>& args);

server::ServiceConfig defaultServiceConfig();

class RunningServer {
 public:
  struct Options {
    server::ServiceConfig config = server::ServiceConfig{};
    server::FrontLimits limits = server::FrontLimits{};
    bool https = false;    // add an https listener on 127.0.0.1 with a certificate from the test CA
    bool metrics = false;  // add the metrics listener on 127.0.0.1
    // Follow the catalogue from a thread, looking at the version this often, as serve does.
    std::optional<std::chrono::milliseconds> followEvery;
  };
  // Serves `store` (which must outlive the server), with the catalogue it holds at the start.
  RunningServer(server::Store& store, Options options);
  // Reads the catalogue again, as the server's follower does when it learns of a change.
  void refreshCatalogue();
  ~RunningServer();

  std::string base() const;         // http://127.0.0.1:PORT
  std::string tlsBase() const;      // https://127.0.0.1:PORT
  std::string metricsBase() const;  // http://127.0.0.1:PORT of the metrics listener
  std::uint16_t port() const;
  // The thread the event loop runs on.
  std::thread::id loopThread() const { return thread_.get_id(); }
  // Begins the graceful shutdown and waits until run() has returned.
  void stop();
  bool stopped() const;
  std::vector<std::string> log() const;

 private:
  server::Store& store_;
  server::Catalogue catalogue_;
  server::Router router_;
  std::unique_ptr<server::CatalogueFollower> follower_;
  std::unique_ptr<server::LiveCodesFollower> codes_;
  std::unique_ptr<server::HttpFront> front_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::string certDir_;
  bool stopped_ = false;
};

// One exchange through the tool's own HTTP client.
Response httpGet(const std::string& url, std::vector<net::Header> headers = {});
Response httpPost(const std::string& url, std::string body, std::vector<net::Header> headers = {});

// A TCP connection to 127.0.0.1:port, or -1. `from`: the loopback address to connect from
// (all of 127.0.0.0/8 is local), so one test can play several clients.
int connectLoopback(std::uint16_t port, const std::string& from = "");

// Writes `bytes` to 127.0.0.1:port (with `gapMs` between single bytes when not zero) and
// collects what comes back until the server closes or `waitMs` passes. `closedBy` tells whether
// the server closed the connection.
struct RawOutcome {
  std::string received;
  bool closed = false;
  std::chrono::milliseconds elapsed{0};
};
RawOutcome rawExchange(std::uint16_t port, const std::string& bytes, int waitMs, int gapMs = 0,
                       const std::string& from = "");

// One request from the loopback address `from`, with "Connection: close" added: the reply's
// status (0 when none came) and body.
struct RawReply {
  int status = 0;
  std::string body;
};
RawReply requestFrom(const std::string& from, std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& extraHeaders = "");

// Whether `ok` holds within 5 s, looking every 50 ms: what another thread gives back (a place in a
// count after its connection has gone, a notice from the database) arrives a moment later.
bool eventually(const std::function<bool()>& ok);

// The value of an unlabelled sample in the process's metrics; -1 (and a test failure) when absent.
double metricValue(std::string_view name);

// A catalogue as an operator would import it: Cloudflare-like ranges, real ports and colo codes.
std::vector<model::IpInfo> realisticCandidates(std::size_t count, unsigned seed = 7);
// A location table of the same colos, with real place names.
std::string realisticLocations();

}  // namespace quarlo::test
