#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "func/srv.hpp"
#include "menu/dialogue.hpp"
#include "menu/list.hpp"
#include "menu/menu.hpp"
#include "model/messages.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "net/os.hpp"
#include "watch/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarlo;

app::Discovery discovery(net::Console& console) {
  return [&console] { return func::SrvResult(console); };
}

// A watch that could not start ends as the run would have.
asio::awaitable<void> watchOrEnd(menu::RunSource source, const model::Options& options, net::Console& console) {
  const menu::Ending ending = co_await watch::Watch(std::move(source), options, console);
  if (ending == menu::Ending::Fatal) co_await menu::endFatally(console);
}

asio::awaitable<void> run(const model::Options& options, net::Console& console) {
  const api::Client client = co_await app::startUp(discovery(console), console);
  if (options.watchEvery == 0) {
    co_await menu::Index(options, client);
    co_return;
  }
  Expected<menu::RunSource, menu::Ending> source = co_await menu::dialogueSource(std::cin, options, client);
  if (!source) {
    if (source.error() == menu::Ending::Fatal) co_await menu::endFatally(console);
    co_return;
  }
  menu::RunSource found = std::move(*source);
  co_await watchOrEnd(std::move(found), options, console);
}

// A run from a list finds the API server only if it needs one, without the version notice.
asio::awaitable<void> runFromList(std::vector<model::IpInfo> candidates, const model::Options& options,
                                  net::Console& console) {
  menu::FindServer findServer = [&console] { return app::findServer(discovery(console), console); };
  if (options.watchEvery == 0) {
    co_await menu::List(std::move(candidates), options, std::move(findServer), console);
    co_return;
  }
  menu::RunSource source = co_await menu::listSource(std::move(candidates), options, std::move(findServer), console);
  co_await watchOrEnd(std::move(source), options, console);
}

// Ends the process at once. Race probes that are still waiting on a slow instance must neither
// keep it alive nor run into teardown, so nothing is unwound: output is flushed by hand.
[[noreturn]] void finish(net::Console& console, int status) {
  console.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto options = model::parseOptions(argc > 0 ? argv[0] : "quarlo", args, std::cerr);
  if (!options) return options.error();

  net::Console console(std::cout, net::stdoutIsTerminal());
  // A list is read whole before anything goes on the network; a bad one ends the run here.
  std::vector<model::IpInfo> listed;
  if (!options->list.empty()) {
    auto candidates = menu::loadList(*options, std::cin, console);
    if (!candidates) finish(console, candidates.error());
    listed = std::move(*candidates);
  }
  // One event loop carries the whole run: discovery, the race's probes, every request.
  asio::io_context io;
  auto pass = options->list.empty() ? run(*options, console) : runFromList(std::move(listed), *options, console);
  asio::co_spawn(io, std::move(pass), [&console](std::exception_ptr failure) {
    if (!failure) finish(console, 0);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      console.line(std::string(msg::kCrashed) + ": " + e.what());
    } catch (...) {
      console.line(msg::kCrashed);
    }
    finish(console, 1);
  });
  io.run();
  finish(console, 0);
}
