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
#include "menu/menu.hpp"
#include "model/var.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> run() {
  quarlo::app::Discovery discover = quarlo::func::SrvResult;
  co_await quarlo::app::startUp(std::move(discover));
  co_await quarlo::menu::Index();
}

// Ends the process at once. Race probes that are still waiting on a slow instance must neither
// keep it alive nor run into teardown, so nothing is unwound: output is flushed by hand.
[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = quarlo::model::parseOptions(argc > 0 ? argv[0] : "quarlo", args, quarlo::model::options(), std::cerr);
  if (status >= 0) return status;

  // One event loop carries the whole run: discovery, the race's probes, every request.
  asio::io_context io;
  asio::co_spawn(io, run(), [](std::exception_ptr failure) {
    if (!failure) finish(0);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cout << "程序异常退出: " << e.what() << '\n';
    } catch (...) {
      std::cout << "程序异常退出\n";
    }
    finish(1);
  });
  io.run();
  finish(0);
}
