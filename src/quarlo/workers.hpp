#pragma once
// The threads a test run spreads its probes and downloads over.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/slot_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quarlo::engine {

// Threads that each run an event loop of their own. A TLS handshake costs milliseconds of CPU,
// so one loop saturates a core at a few hundred TLS probes a second; tasks handed out round
// robin use every core instead. A task stays on the loop it was given, so everything it owns
// is touched by one thread only; what tasks share is kept on the run's own loop.
class WorkerLoops {
 public:
  // `threads` loops, or as many as the process can make; with fewer than 2 asked there are none,
  // and every task runs on `caller`, the caller's loop. Each loop lets `handshakes` TLS
  // handshakes run at once (see HandshakeShare).
  WorkerLoops(std::size_t threads, boost::asio::any_io_executor caller, std::size_t handshakes);
  // Lets every loop finish the work it was given, then joins its thread.
  ~WorkerLoops();
  WorkerLoops(const WorkerLoops&) = delete;
  WorkerLoops& operator=(const WorkerLoops&) = delete;

  // Where the next task runs, and the handshake slots of that loop: the loops in turn, or the
  // caller's loop when there are none.
  struct Place {
    boost::asio::any_io_executor executor;
    net::SlotPool* handshakes;
  };
  Place next();
  // The descriptors `threads` loops hold themselves (epoll, timer, wake-up each).
  static std::uint64_t descriptorsFor(std::size_t threads) { return threads < 2 ? 0 : 3 * threads; }

 private:
  struct Loop {
    explicit Loop(std::size_t handshakes) : handshakes(io.get_executor(), handshakes) {}
    boost::asio::io_context io{1};
    // A timer makes the loop open its descriptors (epoll, timer, wake-up) now, where a shortage
    // can still be handled, rather than in the first task's socket.
    boost::asio::steady_timer opensDescriptors{io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
    net::SlotPool handshakes;
    std::thread thread;
  };
  boost::asio::any_io_executor caller_;
  net::SlotPool callerHandshakes_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t turn_ = 0;
};

// The worker threads a run uses when it is not told: one per hardware thread.
std::size_t defaultWorkerThreads();

}  // namespace quarlo::engine
