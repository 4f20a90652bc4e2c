#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "menu/dialogue.hpp"

namespace quarlo::menu {

boost::asio::awaitable<void> endFatally() {
  std::cout.flush();
  std::fflush(stdout);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kFatalWait);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace quarlo::menu
