#include "net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/stub_resolver.hpp"

namespace quarlo::net {

using tcp = asio::ip::tcp;

namespace {

using Lookup = Expected<std::vector<tcp::endpoint>>;

// What the lookup thread and the waiting coroutine share. The thread only touches the waiter's
// event loop while the waiter still waits; once it has stopped waiting (answered, timed out,
// or its loop is gone) the thread's answer is dropped.
struct Shared {
  std::mutex mu;
  bool waiting = true;
  std::optional<Lookup> answer;
  std::optional<asio::any_io_executor> executor;  // set while waiting
  Timer* wake = nullptr;                          // the waiter's timer, valid while waiting
};

#ifdef QUARLO_STATIC
// A static C library cannot load its name-service modules: our own resolver reads the same files.
Lookup systemLookup(const std::string& host, std::uint16_t port) {
  auto addresses = stub::lookupHost(host, stub::systemConfig(), stub::systemHosts());
  if (!addresses) return addresses.failure();
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : *addresses) endpoints.emplace_back(address, port);
  return endpoints;
}
#else
Lookup systemLookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fail("no such host");
    return fail(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc)));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  if (endpoints.empty()) return fail("no such host");
  return endpoints;
}
#endif

// Marks the waiter gone on every way out of the wait, the destruction of its frame included.
struct StopWaiting {
  std::shared_ptr<Shared> shared;
  ~StopWaiting() {
    std::lock_guard lock(shared->mu);
    shared->waiting = false;
    shared->executor.reset();
    shared->wake = nullptr;
  }
};

}  // namespace

asio::awaitable<Lookup> resolveHost(std::string host, std::uint16_t port, Clock::time_point deadline) {
  // An address literal needs no resolver.
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  auto executor = co_await asio::this_coro::executor;
  Timer timer(executor, deadline);
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard lock(shared->mu);
    shared->executor = executor;
    shared->wake = &timer;
  }
  StopWaiting stop{shared};
  std::thread([shared, host, port] {
    Lookup answer = systemLookup(host, port);
    std::lock_guard lock(shared->mu);
    if (!shared->waiting) return;
    shared->answer = std::move(answer);
    // The timer is touched on its own loop, and only if its waiter still waits then.
    asio::post(*shared->executor, [shared] {
      std::lock_guard lock(shared->mu);
      if (shared->waiting && shared->wake != nullptr) shared->wake->cancel();
    });
  }).detach();

  co_await timer.async_wait();
  std::lock_guard lock(shared->mu);
  if (!shared->answer) co_return fail("i/o timeout");
  Lookup answer = std::move(*shared->answer);
  co_return answer;
}

}  // namespace quarlo::net
