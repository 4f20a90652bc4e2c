#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <sstream>

#include "quarlo/progress.hpp"

namespace quarlo::engine {
namespace {

using namespace std::chrono_literals;

struct BarCase {
  std::int64_t current, total;
  int equals;  // "=" after the opening "["
  bool arrow;  // a ">" after them
  int dashes;  // "-" before the closing "]"
  const char* percent;
};

TEST(RenderBar, BodyAndPercentFollowTheCounts) {
  const BarCase cases[] = {
      {0, 10, 0, false, 68, "  0%"},  {1, 70, 0, false, 68, "  1%"},  // ">" at column 1 becomes "["
      {2, 70, 0, true, 67, "  3%"},   {35, 70, 33, true, 34, " 50%"}, {69, 70, 67, true, 0, " 99%"},
      {70, 70, 68, false, 0, "100%"}, {1, 8, 6, true, 61, " 12%"},  // 12.5 goes to the even 12
      {3, 8, 24, true, 43, " 38%"},                                 // 37.5 goes to the even 38
      {1, 200, 0, false, 68, "  0%"},                               // 0.5 goes to 0
      {3, 200, 0, false, 68, "  2%"},                               // 1.5 goes to 2
      {1, 3, 21, true, 46, " 33%"},   {2, 3, 44, true, 23, " 67%"},   {7, 7, 68, false, 0, "100%"},
  };
  for (const auto& c : cases) {
    std::string body = "[";
    body.append(c.equals, '=').append(c.arrow ? ">" : "").append(c.dashes, '-').append("]");
    ASSERT_EQ(body.size(), 70u) << c.current << "/" << c.total;
    EXPECT_EQ(renderBar("连通性检测: ", c.current, c.total, 0s), "连通性检测:  " + body + " " + c.percent + " 0s")
        << c.current << "/" << c.total;
  }
}

TEST(RenderBar, ElapsedShowsWholeSeconds) {
  EXPECT_TRUE(renderBar("L", 0, 1, 12900ms).ends_with("  0% 12s"));
  EXPECT_TRUE(renderBar("L", 1, 1, 999ms).ends_with("100% 0s"));
  EXPECT_TRUE(renderBar("L", 1, 1, 61s).ends_with("100% 61s"));
}

TEST(RoundedPercent, ExactHalvesGoToTheEvenNumber) {
  struct {
    std::int64_t current, total, percent;
  } cases[] = {{1, 8, 12},      {3, 8, 38},     {5, 8, 62}, {7, 8, 88}, {1, 200, 0}, {3, 200, 2}, {5, 200, 2},
               {199, 200, 100}, {397, 400, 99}, {1, 3, 33}, {0, 5, 0},  {5, 5, 100}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(roundedPercent(c.current, c.total), c.percent) << c.current << "/" << c.total;
}

TEST(ProgressDisplay, OffTerminalPrintsOnlyTheFinalLineOnce) {
  boost::asio::io_context io;
  std::ostringstream out;
  {
    net::Console console(out, false);
    ProgressDisplay display(io.get_executor(), console, "下载测速:   ", 4);
    display.increment();
    display.increment();
    io.run_for(50ms);
    EXPECT_EQ(out.str(), "");
    display.stop();
    display.increment();  // after the end of the phase nothing is drawn again
  }
  io.run();
  EXPECT_EQ(out.str(), renderBar("下载测速:   ", 2, 4, 0s) + "\n");
}

TEST(ProgressDisplay, OnATerminalRedrawsInPlaceUntilStopped) {
  boost::asio::io_context io;
  std::ostringstream out;
  net::Console console(out, true);
  ProgressDisplay display(io.get_executor(), console, "连通性检测: ", 2);
  boost::asio::steady_timer later(io, 100ms);
  later.async_wait([&](boost::system::error_code) {
    display.set(2);
    display.stop();
  });
  // run() returns only once no work is left: the redraw task has ended with the stop.
  io.run();
  const std::string text = out.str();
  const std::string first = std::string("\r").append(renderBar("连通性检测: ", 0, 2, 0s));
  const std::string last = std::string("\r").append(renderBar("连通性检测: ", 2, 2, 0s)).append("\n");
  EXPECT_TRUE(text.starts_with(first)) << text;
  EXPECT_TRUE(text.ends_with(last)) << text;
  // About one redraw per 10 ms over the 100 ms (not a busy loop), no line feed before the last.
  const auto redraws = std::count(text.begin(), text.end(), '\r');
  EXPECT_GE(redraws, 3);
  EXPECT_LE(redraws, 15);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace quarlo::engine
