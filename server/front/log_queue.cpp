#include "server/front/log_queue.hpp"

namespace quarlo::server {

LogQueue::LogQueue(Sink sink, std::size_t maxLines, std::size_t maxBytes)
    : state_(std::make_shared<State>()), maxLines_(maxLines < 1 ? 1 : maxLines), maxBytes_(maxBytes) {
  // The thread shares the state, not this object: it may outlive it when the sink never returns.
  writer_ = std::thread(&LogQueue::write, state_, std::move(sink));
}

void LogQueue::finish() {
  if (finished_) return;
  finished_ = true;
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->wake.notify_one();
  const bool done = state_->drained.wait_for(lock, kDrainLimit, [&] { return state_->finished; });
  lock.unlock();
  if (done) writer_.join();
  else writer_.detach();  // stuck in the sink: the process ends without it
}

void LogQueue::push(std::string_view line) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->lines.size() >= maxLines_ || state_->bytes + line.size() > maxBytes_) {
      ++state_->droppedSinceReport;
      ++state_->droppedTotal;
      return;
    }
    state_->lines.emplace_back(line);
    state_->bytes += line.size();
  }
  state_->wake.notify_one();
}

std::size_t LogQueue::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->droppedTotal;
}

std::size_t LogQueue::queuedBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

void LogQueue::write(std::shared_ptr<State> state, Sink sink) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->wake.wait(lock, [&] { return state->closing || !state->lines.empty(); });
    if (state->lines.empty()) break;  // closing, and everything is written
    std::string line = std::move(state->lines.front());
    state->lines.pop_front();
    state->bytes -= line.size();
    const std::size_t dropped = state->droppedSinceReport;
    state->droppedSinceReport = 0;
    lock.unlock();
    sink(line);
    if (dropped > 0)
      sink("log: " + std::to_string(dropped) + " line(s) dropped while the log reader was not keeping up");
    lock.lock();
  }
  if (state->droppedSinceReport > 0)
    sink("log: " + std::to_string(state->droppedSinceReport) +
         " line(s) dropped while the log reader was not keeping up");
  state->finished = true;
  state->drained.notify_all();
}

}  // namespace quarlo::server
