// The dialogue's entry as start-up calls it: the real ending of the process, in a child.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>

#include "dialogue_fixture.hpp"
#include "menu/menu.hpp"
#include "net/http.hpp"

namespace quarlo::test {
namespace {

namespace asio = boost::asio;
using ::testing::EndsWith;
using ::testing::ExitedWithCode;

// Feeds `typed` to standard input and sends standard output to standard error, where the death
// test looks, then runs the dialogue's entry on an io_context of its own.
void runIndex(const model::Options& options, const func::Srv& endpoint, const std::string& typed,
              std::function<void(asio::io_context&)> alongside = {}) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  if (::write(fds[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) std::abort();
  ::close(fds[1]);
  ::dup2(fds[0], STDIN_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  asio::io_context io;
  if (alongside) alongside(io);
  net::Console console(std::cout);
  const api::Client client(endpoint, console);
  asio::co_spawn(io, menu::Index(options, client), asio::detached);
  io.run();
  std::cerr << "<Index returned>";
  std::exit(0);
}

class IndexTest : public DialogueTest {
 protected:
  void SetUp() override {
    // The stand-ins run threads of their own: the child starts afresh instead of being forked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DialogueTest::SetUp();
  }
};

TEST_F(IndexTest, AFatalConditionWaitsFiveSecondsThenEndsWithStatusOne) {
  api().route("/as", replyWith(200, R"({"err":"db down"})"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(runIndex(options_, endpoint(), ""), ExitedWithCode(1),
              EndsWith("获取ASN信息失败,五秒后关闭\n错误信息: db down\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, menu::kFatalWait);
}

// Tasks that nobody waits for (an abandoned check, a race probe on a slow instance) are still
// alive when the process ends; they must neither delay nor crash the exit.
TEST_F(IndexTest, TasksStillRunningNeitherHoldNorCrashTheExit) {
  options_.gui = true;
  TestReply stall;
  stall.stall = true;
  api().route("/slow", stall);
  const std::string slowUrl = "http://127.0.6.1:" + std::to_string(endpoint().Port) + "/slow";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(runIndex(options_, endpoint(), "not a number\n",
                       [slowUrl](asio::io_context& io) {
                         asio::co_spawn(
                             io,
                             []() -> asio::awaitable<void> {
                               asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                               co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                             }(),
                             asio::detached);
                         net::HttpRequest request;
                         request.url = slowUrl;
                         net::ExchangeLimits limits;
                         limits.timeout = std::chrono::hours(1);
                         asio::co_spawn(io, net::httpExchange(request, limits), asio::detached);
                         // A thread that is still running when the process ends.
                         std::thread([] {
                           for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }).detach();
                       }),
              ExitedWithCode(1), EndsWith(kPrompt + "输入错误,五秒后关闭\n"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, menu::kFatalWait);
  EXPECT_LT(took, menu::kFatalWait + std::chrono::seconds(20));
}

TEST_F(IndexTest, ANormalEndReturnsToTheCaller) {
  EXPECT_EXIT(runIndex(options_, endpoint(), ""), ExitedWithCode(0),
              EndsWith("成功创建./result文件夹\n<Index returned>"));
}

}  // namespace
}  // namespace quarlo::test
