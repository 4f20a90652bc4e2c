#pragma once
// The codes of the stored subscriptions, held in memory so that a wrong code from a client that
// has used up its wrong guesses is refused without a database read: a flood of guesses never
// competes with uploads for the database. A code the set lacks is taken as wrong only while the
// set is known to be current: read whole, then kept current by this instance's own uploads and,
// where other instances store subscriptions too (PostgreSQL), by the codes they announce. Until
// then (at start, while the announcing connection is down) every code may be live, and the
// database decides.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/store/repeating.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

class LiveCodes {
 public:
  // False only when the set is current and lacks `code`.
  bool mayHold(std::string_view code) const;
  void add(std::string_view code);
  // A read of every stored code begins: what is added from now on is kept through the reset().
  void beginRead();
  // Every stored code, as just read; the set is current from now on when `current`.
  void reset(std::vector<std::string> codes, bool current);
  // What is heard no longer covers every new code (an announcing connection broke).
  void stale();
  bool current() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> codes_, addedDuringRead_;
  bool current_ = false, reading_ = false;
};

// Reads the codes whole at start and keeps them current from a thread: where other instances
// announce their codes, it listens, and reads the codes whole again whenever the listening
// (re)starts and every `every`; where this instance alone stores subscriptions, one read is all.
class LiveCodesFollower {
 public:
  using Log = std::function<void(std::string_view line)>;
  LiveCodesFollower(Store& store, LiveCodes& codes, Log log, std::chrono::milliseconds every = std::chrono::minutes(5));
  bool stop(std::chrono::milliseconds limit);

 private:
  std::optional<Repeating> thread_;
};

}  // namespace quarlo::server
