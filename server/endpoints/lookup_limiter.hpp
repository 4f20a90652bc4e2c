#pragma once
// Slows the guessing of subscription codes: each client may get only so many codes wrong in a
// window of time; past that its lookups are refused until the window has passed.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarlo::server {

class LookupLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t misses = 20;           // wrong codes allowed per window
    std::chrono::seconds window{600};  // counted from a client's first wrong code
    std::size_t clients = 100000;      // clients remembered at once
  };

  LookupLimiter() = default;
  explicit LookupLimiter(Limits limits) : limits_(limits) {}

  // Whether `client` may look up a code now.
  bool allowed(const std::string& client, Clock::time_point now = Clock::now());
  // Counts a wrong code against `client`.
  void missed(const std::string& client, Clock::time_point now = Clock::now());

 private:
  struct Count {
    std::size_t misses = 0;
    Clock::time_point since;
  };
  void forgetExpired(Clock::time_point now);

  Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace quarlo::server
