#include "quarlo/workers.hpp"

#include <exception>

namespace quarlo::engine {

WorkerLoops::WorkerLoops(std::size_t threads, boost::asio::any_io_executor caller, std::size_t handshakes)
    : caller_(caller), callerHandshakes_(caller, handshakes) {
  if (threads < 2) return;
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // A loop needs descriptors of its own and a thread: a process short of either runs with the
    // loops it has, down to none (everything on the caller's loop), rather than not at all.
    try {
      auto loop = std::make_unique<Loop>(handshakes);
      loop->thread = std::thread([io = &loop->io] { io->run(); });
      loops_.push_back(std::move(loop));
    } catch (const std::exception&) {  // Asio throws its own system_error, std::thread the standard one
      break;
    }
  }
}

WorkerLoops::~WorkerLoops() {
  for (auto& loop : loops_) loop->busy.reset();
  for (auto& loop : loops_) loop->thread.join();
}

WorkerLoops::Place WorkerLoops::next() {
  if (loops_.empty()) return {caller_, &callerHandshakes_};
  auto& loop = *loops_[turn_];
  turn_ = (turn_ + 1) % loops_.size();
  return {loop.io.get_executor(), &loop.handshakes};
}

std::size_t defaultWorkerThreads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace quarlo::engine
