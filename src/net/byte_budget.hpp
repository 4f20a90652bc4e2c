#pragma once
// A count of bytes that several readers, on several threads, draw from until it runs out.
#include <algorithm>
#include <atomic>
#include <cstdint>

namespace quarlo::net {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t bytes) : left_(bytes) {}

  // Takes up to `wanted` bytes: what was granted, less than wanted once the budget runs out.
  std::uint64_t take(std::uint64_t wanted) {
    std::uint64_t left = left_.load(std::memory_order_relaxed);
    std::uint64_t granted = 0;
    do granted = std::min(left, wanted);
    while (!left_.compare_exchange_weak(left, left - granted, std::memory_order_relaxed));
    return granted;
  }
  bool spent() const { return left_.load(std::memory_order_relaxed) == 0; }

 private:
  std::atomic<std::uint64_t> left_;
};

}  // namespace quarlo::net
