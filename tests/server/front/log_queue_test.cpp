// The access log never holds up serving: a sink that stops costs lines, which are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "server/front/log_queue.hpp"

namespace quarlo::server {
namespace {

using namespace std::chrono_literals;

TEST(LogQueue, AStoppedReaderCostsLinesNeverTheCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> written;
  std::mutex mu;
  LogQueue queue(
      [&](std::string_view line) {
        released.wait();  // the reader stopped reading
        std::lock_guard lock(mu);
        written.emplace_back(line);
      },
      100);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) queue.push("line " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // One line may already be in the sink's hands; the queue holds at most 100 more.
  EXPECT_GE(queue.dropped(), 5000u - 101u);
  const std::size_t dropped = queue.dropped();
  release.set_value();
  queue.finish();
  std::lock_guard lock(mu);
  std::size_t lines = 0, reported = 0;
  for (const auto& w : written) {
    if (w.rfind("line ", 0) == 0) {
      ++lines;
    } else {
      ASSERT_NE(w.find("dropped while the log reader was not keeping up"), std::string::npos) << w;
      reported += std::stoul(w.substr(5));
    }
  }
  EXPECT_EQ(lines + dropped, 5000u);  // every line written or counted
  EXPECT_EQ(reported, dropped);       // and every dropped one reported
  EXPECT_EQ(written.front(), "line 0");
}

TEST(LogQueue, LongLinesAreBoundedByBytes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> lines{0}, reported{0};
  constexpr std::size_t kBudget = 1 << 20;
  LogQueue queue(
      [&](std::string_view line) {
        released.wait();
        if (line.starts_with("log: ")) reported += std::stoul(std::string(line.substr(5)));
        else ++lines;
      },
      LogQueue::kMaxLines, kBudget);
  const std::string line(32 << 10, 'x');  // the longest line the front can build
  constexpr std::size_t kPushed = 1000;   // 32 MiB against a 1 MiB budget
  for (std::size_t i = 0; i < kPushed; ++i) {
    queue.push(line);
    ASSERT_LE(queue.queuedBytes(), kBudget);
  }
  // The budget holds 32 lines; one more may be in the sink's hands.
  EXPECT_GE(queue.dropped(), kPushed - kBudget / line.size() - 1);
  EXPECT_LE(queue.dropped(), kPushed - kBudget / line.size());
  const std::size_t dropped = queue.dropped();
  release.set_value();
  queue.finish();
  EXPECT_EQ(queue.queuedBytes(), 0u);
  EXPECT_EQ(lines.load(), kPushed - dropped);  // every line written or counted
  EXPECT_EQ(reported.load(), dropped);         // and every dropped one reported
}

TEST(LogQueue, FinishGivesUpOnASinkThatNeverReturns) {
  auto stuck = std::make_shared<std::promise<void>>();
  auto never = stuck->get_future().share();
  const auto start = std::chrono::steady_clock::now();
  {
    LogQueue queue([never](std::string_view) { never.wait_for(10s); });
    queue.push("blocked");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, LogQueue::kDrainLimit + 1s);
  stuck->set_value();  // let the left-behind writer end before the test process does
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace quarlo::server
