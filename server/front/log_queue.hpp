#pragma once
// Log lines handed from the serving threads to a writer thread of their own. A log reader that
// stops (a full pipe, a stopped terminal) must never hold up serving: the queue is bounded in lines
// and in bytes, and lines that do not fit are counted and reported once there is room again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quarlo::server {

class LogQueue {
 public:
  using Sink = std::function<void(std::string_view line)>;
  static constexpr std::size_t kMaxLines = 10'000;
  // What a stalled reader may cost in memory, whatever the length of the lines.
  static constexpr std::size_t kMaxBytes = 4 << 20;

  explicit LogQueue(Sink sink, std::size_t maxLines = kMaxLines, std::size_t maxBytes = kMaxBytes);
  ~LogQueue() { finish(); }
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Never blocks on the sink.
  void push(std::string_view line);
  std::size_t dropped() const;
  std::size_t queuedBytes() const;
  // Writes what is queued and ends the writer, waiting at most kDrainLimit for a sink that does
  // not return; past it the writer is left behind (the process is ending). Lines pushed later
  // are not written.
  void finish();

  static constexpr std::chrono::milliseconds kDrainLimit{2000};

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake, drained;
    std::deque<std::string> lines;
    std::size_t bytes = 0;  // held in `lines`
    std::size_t droppedSinceReport = 0, droppedTotal = 0;
    bool closing = false, finished = false;
  };
  static void write(std::shared_ptr<State> state, Sink sink);

  std::shared_ptr<State> state_;
  std::size_t maxLines_, maxBytes_;
  std::thread writer_;
  bool finished_ = false;
};

}  // namespace quarlo::server
