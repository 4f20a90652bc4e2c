#pragma once
// A peer for the client-side network targets: the client gets one end of a socket pair (no
// address, no port, nothing leaves the process), the peer on the other end reads the client's
// request head, answers with bytes made from the fuzz input, closes its sending side and drains
// until the client hangs up.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

// The allocator hooks come with clang's sanitizer headers (g++'s have none): the memory bound is
// checked in the clang fuzzing build, and the g++ builds only replay the corpus.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLO_FUZZ_ASAN 1
#endif
#endif
#ifdef QUARLO_FUZZ_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include "fuzz_check.hpp"
#include "net/asio.hpp"

namespace quarlo::fuzz {

namespace asio = boost::asio;
using Respond = std::function<std::string(const std::string& requestHead)>;

// Longest request head the peer reads; the clients send a few hundred bytes.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
// Every exchange of one input ends well within this, or the target fails.
inline constexpr std::chrono::seconds kPeerLimit{10};

// Most memory one input may make the process hold beyond what it held before.
inline constexpr long long kMemoryBound = 64LL << 20;

#ifdef QUARLO_FUZZ_ASAN
// Live heap bytes and their peak, counted through the sanitizer's allocator hooks.
inline std::atomic<long long> liveBytes{0}, peakBytes{0};

inline void countMalloc(const volatile void*, std::size_t size) {
  const long long now = liveBytes += static_cast<long long>(size);
  for (long long peak = peakBytes.load(); now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
  }
}
inline void countFree(const volatile void* p) {
  liveBytes -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
#endif

// Fails the target when the inputs run inside `body` make the heap grow past kMemoryBound.
// Without AddressSanitizer's hooks (the replay in the release build) nothing is measured.
template <class Body>
void withinMemoryBound(Body body) {
#ifdef QUARLO_FUZZ_ASAN
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree) != 0;
  const long long start = liveBytes.load();
  peakBytes = start;
  body();
  check(!installed || peakBytes.load() - start <= kMemoryBound, "one input holds no more than 64 MiB");
#else
  body();
#endif
}

inline asio::awaitable<void> answer(asio::local::stream_protocol::socket peer, Respond respond) {
  using net::kTuple;
  std::string head;
  char chunk[4096];
  while (head.size() < kMaxRequestHead && head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) break;
    head.append(chunk, n);
  }
  const std::string reply = respond(head);
  co_await asio::async_write(peer, asio::buffer(reply), kTuple);
  boost::system::error_code ignored;
  peer.shutdown(asio::socket_base::shutdown_send, ignored);
  // Reading on until the client closes keeps its writes from failing for want of a reader.
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) break;
  }
}

// Runs `client(socket)` against the peer; returns when both are done.
template <class Client>
void runAgainstPeer(Respond respond, Client client) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair is made");
  asio::io_context io;
  asio::ip::tcp::socket mine(io);
  mine.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket theirs(io);
  theirs.assign(asio::local::stream_protocol(), fds[1]);
  asio::co_spawn(io, answer(std::move(theirs), std::move(respond)), asio::detached);
  asio::co_spawn(io, client(std::move(mine)), asio::detached);
  withinMemoryBound([&] { io.run_for(kPeerLimit); });
  check(io.stopped(), "the exchange ends within its limit");
}

}  // namespace quarlo::fuzz
