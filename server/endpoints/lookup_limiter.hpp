#pragma once
// Slows the guessing of subscription codes: each client may get only so many codes wrong in a
// window of time; past that its wrong codes are refused until the window has passed. Only wrong
// codes count, and only wrong codes are refused: a page that makes a user's browser fetch wrong
// codes cannot lock that user (or their address) out of their own feed. A client is an IPv4
// address or an IPv6 /64; an IPv6 /48 is counted too, with a higher bound, so that hopping from
// one /64 to the next does not start the count afresh.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarlo::server {

class LookupLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t misses = 20;           // wrong codes allowed per client per window
    std::chrono::seconds window{600};  // counted from the first wrong code
    std::size_t counts = 100000;       // counts remembered at once (clients and /48s)
    std::size_t networkMisses = 200;   // wrong codes allowed per IPv6 /48 per window
  };

  LookupLimiter() = default;
  explicit LookupLimiter(Limits limits) : limits_(limits) {}

  // Whether a wrong code from `address` (an IP literal) is still answered as absent rather than
  // refused.
  bool allowed(std::string_view address, Clock::time_point now = Clock::now());
  // Counts a wrong code against `address`.
  void missed(std::string_view address, Clock::time_point now = Clock::now());
  // Counts remembered now.
  std::size_t remembered() const;

 private:
  struct Count {
    std::size_t misses = 0;
    Clock::time_point since;
    std::list<std::string>::iterator age;  // its place in `oldestFirst_`
  };
  // The blocks `address` is counted in, with the bound of each: at most two.
  struct Block {
    std::string key;
    std::size_t bound;
  };
  std::vector<Block> blocksOf(std::string_view address) const;
  // Drops counts whose window has passed, oldest first, and the oldest beyond `counts`.
  void forget(Clock::time_point now, std::size_t room);

  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
  // Keys by the start of their window, oldest first: a window starts when its count is made, so
  // a new count always goes last, and the oldest is always first. Forgetting costs O(1) each.
  std::list<std::string> oldestFirst_;
};

}  // namespace quarlo::server
