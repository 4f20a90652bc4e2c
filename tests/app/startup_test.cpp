// Start-up against in-process API instances: the timing line, the selected server and the
// version notice; and the binary's option handling, which ends before any network traffic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <build_settings.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/startup.hpp"
#include "console.hpp"
#include "emulator.hpp"
#include "func/srv.hpp"
#include "http_server.hpp"
#include "run.hpp"

using namespace quarlo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;

namespace {

TestReply reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// An API instance that answers the race and the version lookup.
test::Handler instance(std::string version, std::chrono::milliseconds pingDelay = 0ms) {
  return [version, pingDelay](const TestRequest& r) {
    if (r.target == "/ping") return reply(200, "pong", pingDelay);
    if (r.target == "/version") return reply(200, version);
    return reply(404, "{\"err\":\"no such path\"}");
  };
}

class StartUp : public testing::Test {
 protected:
  // Runs start-up with a discovery step that takes `discoveryTime` and finds `list`; what it
  // printed comes back, the endpoint its client is bound to is kept.
  std::string run(std::vector<func::Srv> list, std::chrono::milliseconds discoveryTime = 0ms) {
    app::Discovery discover = [list, discoveryTime]() -> asio::awaitable<std::vector<func::Srv>> {
      asio::steady_timer t(co_await asio::this_coro::executor, discoveryTime);
      co_await t.async_wait(asio::use_awaitable);
      co_return list;
    };
    test::CapturedConsole out;
    chosen_ = test::runAwaitable([&]() -> asio::awaitable<func::Srv> {
      const api::Client client = co_await app::startUp(discover, out.console, {.accept = 10s, .probe = 2s});
      co_return client.endpoint();
    }());
    return out.take();
  }
  const func::Srv& chosen() const { return chosen_; }

 private:
  func::Srv chosen_;
};

// The milliseconds of a compact duration text such as 812.419ms or 1.503912347s.
double millis(const std::string& text) {
  std::smatch m;
  static const std::regex form(R"(^([0-9]+(?:\.[0-9]+)?)(ms|s|µs|ns)$)");
  if (!std::regex_match(text, m, form)) return -1;
  const double v = std::stod(m[1]);
  if (m[2] == "s") return v * 1000;
  if (m[2] == "ms") return v;
  if (m[2] == "µs") return v / 1000;
  return v / 1e6;
}

TEST_F(StartUp, TimesTheSelectionPicksTheFastestAndShowsTheNotice) {
  TestHttpServer slow({.address = "127.0.7.1"}, instance(R"({"Major":0,"Minor":1,"Patch":12})", 900ms));
  TestHttpServer fast({.address = "127.0.7.2"}, instance(R"({"Major":0,"Minor":2,"Patch":0})"));
  TestHttpServer broken({.address = "127.0.7.3"}, [](const TestRequest&) { return reply(200, "PONG"); });
  const func::Srv winner{"127.0.7.2", fast.port(), false};

  const std::string out =
      run({func::Srv{"127.0.7.1", slow.port(), false}, winner, func::Srv{"127.0.7.3", broken.port(), false}}, 200ms);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^线路检测耗时: (\\S+)\n"))) << out;
  const double ms = millis(m[1]);
  EXPECT_GE(ms, 200) << m[1];  // discovery is inside the timed span ...
  EXPECT_LT(ms, 850) << m[1];  // ... and the race ended with the fast instance
  EXPECT_EQ(out.substr(m[0].length()), "当前版本为:V0.1.12,最新版本:V0.2.0 \n最新版下载地址:https://" +
                                           std::string(settings::kDocsHost) + "/release/latest\n");
  EXPECT_EQ(chosen(), winner);
  std::vector<std::string> targets;
  for (const auto& r : fast.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/ping", "/version"}));
  EXPECT_EQ(slow.requests().size(), 1u);  // only its probe
}

TEST_F(StartUp, UpToDateIsOneLine) {
  TestHttpServer only({.address = "127.0.7.4", .tls = true, .certNames = {"127.0.7.4"}},
                      instance(R"({"Major":0,"Minor":1,"Patch":12})"));
  const std::string out = run({func::Srv{"127.0.7.4", only.port(), true}});
  EXPECT_TRUE(std::regex_match(
      out, std::regex("线路检测耗时: [0-9.]+(ms|s|µs)\n当前版本为:V0\\.1\\.12,最新版本:V0\\.1\\.12\n")))
      << out;
  EXPECT_EQ(chosen(), (func::Srv{"127.0.7.4", only.port(), true}));
}

TEST_F(StartUp, VersionFailureIsTheUnknownForm) {
  TestHttpServer only({.address = "127.0.7.5"}, instance("<html>server error</html>"));
  const std::string out = run({func::Srv{"127.0.7.5", only.port(), false}});
  const auto timing = out.find('\n');
  ASSERT_NE(timing, std::string::npos);
  EXPECT_EQ(out.substr(timing + 1), "解析JSON失败\n当前版本为:V0.1.12,最新版本:VUnknown \n最新版下载地址:https://" +
                                        std::string(settings::kDocsHost) + "/release/latest\n");
}

// The built tool sits next to the tests directory of this build.
std::filesystem::path quarloBinary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quarlo";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran runBinary(const std::vector<std::string>& args) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarlo-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string outFile = dir / "out", errFile = dir / "err", path = quarloBinary();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> command = test::commandFor(path);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran ran;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&files);
  std::ifstream o(outFile), e(errFile);
  ran.out.assign(std::istreambuf_iterator<char>(o), {});
  ran.err.assign(std::istreambuf_iterator<char>(e), {});
  std::filesystem::remove_all(dir);
  return ran;
}

TEST(Binary, OptionErrorsEndWithStatus2BeforeAnything) {
  if (!std::filesystem::exists(quarloBinary())) GTEST_SKIP() << "the quarlo binary of this build is not built";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-max=abc"}, {"-nosuch"}, {"-asn"}, {"-max", "0"}}) {
    Ran r = runBinary(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];  // no timing line: nothing started
    EXPECT_NE(r.err.find("Usage of"), std::string::npos) << args[0];
  }
  Ran help = runBinary({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("-sub-limit"), std::string::npos);
}

}  // namespace
