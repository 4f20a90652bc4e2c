#pragma once
// The state of the HTTP front and the coroutines that serve it, private to the front. Its pieces:
// connection.cpp (one connection: TLS, requests read, answered, sent and logged), dispatch.cpp
// (requests that use the store, on the worker pool), shutdown.cpp (signals and the graceful
// stop), http_front.cpp (listeners and the accept loop).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/asio.hpp"
#include "server/front/client_counts.hpp"
#include "server/front/http_front.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace front_detail {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using net::Clock;
}  // namespace front_detail

// One open connection as shutdown sees it.
struct SessionEntry {
  bool idle = false;             // waiting for the first byte of a request (or a TLS handshake)
  std::function<void()> cancel;  // ends whatever the connection is waiting for
};

struct HttpFront::Impl {
  using io_context = boost::asio::io_context;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;
  using tcp = front_detail::tcp;
  using Clock = front_detail::Clock;

  Impl(const Router& r, FrontLimits l, LogSink s)
      : router(r),
        limits(std::move(l)),
        log(std::move(s)),
        workers(limits.workers < 1 ? 1 : limits.workers),
        clients(
            {{32, limits.maxConnectionsPerClient}, {24, limits.maxConnectionsPer24}},
            {{64, limits.maxConnectionsPerClient}, {56, limits.maxConnectionsPer56}, {48, limits.maxConnectionsPer48}},
            limits.trustedProxies),
        metricsClients({{32, limits.metricsConnectionsPerClient}}, {{64, limits.metricsConnectionsPerClient}}, {}),
        bodyClients({{32, std::max(limits.clientBodyBudget, limits.bodyLimit)}},
                    {{64, std::max(limits.clientBodyBudget, limits.bodyLimit)}}, limits.trustedProxies) {}

  ~Impl() {
    // Coroutine frames still suspended (after a forced stop) are destroyed with the io_context
    // below; their guards must not touch the timer and listeners destroyed before it.
    destroying = true;
    workers.join();
    renderer.join();
  }

  // ---- members; the order matters for destruction: everything a suspended coroutine frame
  // refers to is declared before `io`, and everything built on `io` after it.
  const Router& router;
  FrontLimits limits;
  LogSink log;
  boost::asio::thread_pool workers;
  // Renders catalogue replies not yet cached: never on the event loop, never on a worker that
  // holds a database connection. One thread, so a reply asked for by many at once is rendered
  // once; the others find it cached.
  boost::asio::thread_pool renderer{1};
  std::optional<boost::asio::ssl::context> tls;
  std::list<SessionEntry> sessions;
  std::vector<std::string> bound;
  std::string metricsBound;
  bool stopping = false;
  bool destroying = false;
  bool forced = false;                      // a second signal ended the shutdown
  std::size_t sendingBytes = 0;             // replies being written, all connections (event loop only)
  std::size_t bodyBytes = 0;                // request bodies received and held (event loop only)
  std::atomic<std::size_t> busyWorkers{0};  // requests handed to a worker and not yet done
  // Connections admitted on the API listeners and on the metrics listener, all and per client,
  // and the body bytes each client holds (event loop only).
  std::size_t apiOpen = 0, metricsOpen = 0;
  ClientCounts clients, metricsClients, bodyClients;
  std::array<Clock::time_point, kRefusalReasons.size()> lastRefusalLog{};
  boost::asio::io_context io{1};
  struct Listener {
    tcp::acceptor acceptor;
    bool tls;
    bool metrics = false;  // answers /metrics only
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::optional<boost::asio::signal_set> signals;
  boost::asio::steady_timer grace{io};

  // A connection's place in the counts that bound connections, taken on accept (before its
  // coroutine first runs, so a burst of connections cannot slip past them) and given back when it
  // ends.
  class Admission {
   public:
    Admission(std::size_t& open, ClientCounts::Share share) : open_(&open), share_(std::move(share)) { ++open; }
    Admission(Admission&& other) noexcept
        : open_(std::exchange(other.open_, nullptr)), share_(std::move(other.share_)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (open_ != nullptr) --*open_;
    }

   private:
    std::size_t* open_;
    ClientCounts::Share share_;
  };

  // Bytes of a request body, counted against `bodyBudget` and its client's `clientBodyBudget` as
  // they arrive, until the body goes.
  class BodyShare {
   public:
    BodyShare(Impl& impl, std::string_view client)
        : total_(impl.bodyBytes),
          most_(std::max(impl.limits.bodyBudget, impl.limits.bodyLimit)),
          client_(impl.bodyClients.share(client)) {}
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    ~BodyShare() { total_ -= bytes_; }
    // Charges `more` bytes; the refusal's text when a budget has no room for them.
    std::optional<std::string> add(std::size_t more) {
      if (total_ + more > most_) return "the server is receiving too many request bodies; try again";
      if (!client_.add(more)) return "too many request bodies are arriving from your network at once; try again";
      total_ += more;
      bytes_ += more;
      return std::nullopt;
    }

   private:
    std::size_t& total_;
    const std::size_t most_;
    ClientCounts::Share client_;
    std::size_t bytes_ = 0;
  };

  // Registers a connection for shutdown while it lives; API connections are also counted open.
  class SessionGuard {
   public:
    SessionGuard(Impl& impl, std::function<void()> cancel, bool counted) : impl_(impl), counted_(counted) {
      it_ = impl.sessions.insert(impl.sessions.end(), SessionEntry{false, std::move(cancel)});
      if (counted_) metrics().connectionOpened();
    }
    ~SessionGuard() {
      if (counted_) metrics().connectionClosed();
      impl_.sessions.erase(it_);
      if (!impl_.destroying && impl_.stopping && impl_.sessions.empty()) impl_.finishShutdown();
    }
    SessionEntry& entry() { return *it_; }

   private:
    Impl& impl_;
    bool counted_;
    std::list<SessionEntry>::iterator it_;
  };

  // ---- shutdown.cpp
  void beginShutdown();
  // Nothing is left to wait for: let run() return.
  void finishShutdown();
  // SIGTERM/SIGINT begins the shutdown; another one while it waits ends it at once, for an
  // operator who will not wait for a database that stopped answering.
  void awaitSignal();

  // ---- dispatch.cpp
  // The router's reply; an exception is answered 500.
  Reply answer(const Endpoint& endpoint, const Request& request, bool mayRender = true);
  // Answers on `pool`: the workers (which hold the database connections) or the renderer.
  awaitable<Reply> dispatch(const Endpoint& endpoint, Request request, boost::asio::thread_pool& pool);

  // ---- connection.cpp
  awaitable<void> session(tcp::socket socket, bool useTls, bool metricsOnly, Admission admission);
  template <class Stream>
  awaitable<void> serve(Stream& stream, SessionEntry& entry, const std::string& remote, const std::string& peerAddress,
                        bool metricsOnly);
  template <class Stream>
  awaitable<void> refuse(Stream& stream, boost::system::error_code ec, const std::string& remote,
                         Clock::time_point started, std::size_t bodyLimit);
  template <class Stream>
  awaitable<bool> send(Stream& stream, int status, unsigned version, std::string_view contentType,
                       std::string_view body, bool keepAlive,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  void logRequest(const std::string& remote, std::string_view method, std::string_view target, std::string status,
                  std::size_t bytes, Clock::time_point started, std::string_view note);

  // ---- http_front.cpp
  awaitable<void> acceptLoop(Listener& l);
  // The new connection's place in the counts; none when it is to be closed at once.
  std::optional<Admission> admit(const Listener& l, const tcp::socket& socket);
  // Counts a connection closed on accept, and says so at most once a second per reason.
  void refused(Refusal why, const std::string& what);
};

}  // namespace quarlo::server
