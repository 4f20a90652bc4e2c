#pragma once
// The threads a test run spreads its probes and downloads over.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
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
  // and every task runs on the caller's loop.
  explicit WorkerLoops(std::size_t threads);
  // Lets every loop finish the work it was given, then joins its thread.
  ~WorkerLoops();
  WorkerLoops(const WorkerLoops&) = delete;
  WorkerLoops& operator=(const WorkerLoops&) = delete;

  // Where the next task runs: the loops in turn, or `caller` when there are none.
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& caller);
  std::size_t size() const { return loops_.size(); }

 private:
  struct Loop {
    boost::asio::io_context io{1};
    // A timer makes the loop open its descriptors (epoll, timer, wake-up) now, where a shortage
    // can still be handled, rather than in the first task's socket.
    boost::asio::steady_timer opensDescriptors{io};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t turn_ = 0;
};

// The worker threads a run uses when it is not told: one per hardware thread.
std::size_t defaultWorkerThreads();

}  // namespace quarlo::engine
