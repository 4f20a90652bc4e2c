#pragma once
// The store's own chores (following the catalogue, removing expired subscriptions) each run on a
// thread of their own, so that neither the event loop nor a request waits for them. A database
// that stalls can hold a chore inside a call for long: stopping waits only so long, and says so.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "server/store/store.hpp"

namespace quarlo::server {

class Repeating {
 public:
  // Runs `step`, then waits on `pause` for `every` (less when it is told of a change), again and
  // again until stopped.
  Repeating(std::function<void()> step, std::unique_ptr<CatalogueChanges> pause, std::chrono::milliseconds every);
  // Stops if stop() was not called, waiting for the thread however long it takes.
  ~Repeating();
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;

  // Ends the thread after its current step, waiting at most `limit`. False when it is still
  // inside a call that will not return in time: it is then left behind, and the caller should end
  // the process rather than free what the step uses.
  bool stop(std::chrono::milliseconds limit);
  // For a step that loops (batch after batch): whether to give up early.
  bool stopping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quarlo::server
