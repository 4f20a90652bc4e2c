#include "server/endpoints/live_codes.hpp"

#include <atomic>
#include <memory>

namespace quarlo::server {

bool LiveCodes::mayHold(std::string_view code) const {
  std::lock_guard lock(mu_);
  return !current_ || codes_.contains(std::string(code));
}

void LiveCodes::add(std::string_view code) {
  std::lock_guard lock(mu_);
  codes_.emplace(code);
  if (reading_) addedDuringRead_.emplace(code);
}

void LiveCodes::beginRead() {
  std::lock_guard lock(mu_);
  reading_ = true;
  addedDuringRead_.clear();
}

void LiveCodes::reset(std::vector<std::string> codes, bool current) {
  std::unordered_set<std::string> fresh(std::make_move_iterator(codes.begin()), std::make_move_iterator(codes.end()));
  std::lock_guard lock(mu_);
  // Codes added while the read ran are kept: the read may have missed them. Expired ones go.
  fresh.merge(addedDuringRead_);
  addedDuringRead_.clear();
  reading_ = false;
  codes_ = std::move(fresh);
  current_ = current;
}

void LiveCodes::stale() {
  std::lock_guard lock(mu_);
  current_ = false;
}

bool LiveCodes::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

namespace {

// Reads every code into `codes`; logs a failure when it begins.
void readAll(Store& store, LiveCodes& codes, bool current, const LiveCodesFollower::Log& log, bool& failing) {
  codes.beginRead();
  auto read = store.subscriptionCodes();
  if (!read && !failing)
    log("subscription codes: cannot read them, the database decides every lookup: " + read.error());
  failing = !read;
  if (read) codes.reset(std::move(*read), current);
}

}  // namespace

LiveCodesFollower::LiveCodesFollower(Store& store, LiveCodes& codes, Log log, std::chrono::milliseconds every) {
  auto listening = std::make_shared<std::atomic<bool>>(false);
  auto news = store.subscriptionNews({[&codes](std::string_view code) { codes.add(code); },
                                      [&codes, listening](bool on) {
                                        listening->store(on);
                                        if (!on) codes.stale();
                                      }});
  if (!news) {
    bool failing = false;
    readAll(store, codes, true, log, failing);
    return;
  }
  // The first step runs before the listening begins: that read leaves the set stale, and the
  // step that follows the start of the listening makes it current.
  auto step = [&store, &codes, log = std::move(log), listening, failing = false]() mutable {
    readAll(store, codes, listening->load(), log, failing);
  };
  thread_.emplace(std::move(step), std::move(news), every);
}

bool LiveCodesFollower::stop(std::chrono::milliseconds limit) { return !thread_ || thread_->stop(limit); }

}  // namespace quarlo::server
