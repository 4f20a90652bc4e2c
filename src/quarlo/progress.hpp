#pragma once
// The live progress bar of a test phase.
#include <boost/asio/any_io_executor.hpp>

#include "net/console.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarlo::engine {

inline constexpr int kBarWidth = 70;
inline constexpr auto kRedrawInterval = std::chrono::milliseconds(10);

// current / total * 100 to the nearest whole number, an exact half to the even one.
std::int64_t roundedPercent(std::int64_t current, std::int64_t total);

// One bar line: the label, a space, the 70-character body, then the percentage in three
// columns with "%" and the whole elapsed seconds with "s", each after a space.
std::string renderBar(std::string_view label, std::int64_t current, std::int64_t total,
                      std::chrono::steady_clock::duration elapsed);

// A display with one bar. On a terminal console a redraw task rewrites the line in place every 10 ms;
// elsewhere nothing is drawn until stop(), which writes the final line once, so logs stay
// readable. The phase's clock starts at construction. stop() (or destruction) draws the final
// state and ends the redraw task.
class ProgressDisplay {
 public:
  ProgressDisplay(boost::asio::any_io_executor executor, net::Console& console, std::string label, std::int64_t total);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void increment();
  void set(std::int64_t current);
  std::int64_t current() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarlo::engine
