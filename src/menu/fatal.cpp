#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>

#include "menu/dialogue.hpp"
#include "net/asio.hpp"

namespace quarlo::menu {

boost::asio::awaitable<void> endFatally(net::Console& console) {
  console.flush();
  std::fflush(stdout);
  net::Timer timer(co_await boost::asio::this_coro::executor, kFatalWait);
  co_await timer.async_wait();
  console.flush();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace quarlo::menu
