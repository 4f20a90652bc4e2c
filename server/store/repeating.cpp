#include "server/store/repeating.hpp"

#include <condition_variable>
#include <mutex>

namespace quarlo::server {

struct Repeating::State {
  std::unique_ptr<CatalogueChanges> pause;
  mutable std::mutex mu;
  std::condition_variable exitedCv;
  bool stopping = false, exited = false;
};

Repeating::Repeating(std::function<void()> step, std::unique_ptr<CatalogueChanges> pause,
                     std::chrono::milliseconds every)
    : state_(std::make_shared<State>()) {
  state_->pause = std::move(pause);
  thread_ = std::thread([state = state_, step = std::move(step), every] {
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (state->stopping) break;
      }
      step();
      state->pause->wait(every);
    }
    std::lock_guard lock(state->mu);
    state->exited = true;
    state->exitedCv.notify_all();
  });
}

bool Repeating::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  bool exited = false;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->pause->interrupt();
    exited = state_->exitedCv.wait_for(lock, limit, [this] { return state_->exited; });
  }
  if (exited) thread_.join();
  else thread_.detach();  // it holds the state it needs; the caller ends the process
  return exited;
}

bool Repeating::stopping() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

Repeating::~Repeating() { static_cast<void>(stop(std::chrono::hours(24))); }

}  // namespace quarlo::server
