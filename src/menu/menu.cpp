#include "menu/menu.hpp"

#include <iostream>

#include "menu/dialogue.hpp"

namespace quarlo::menu {

boost::asio::awaitable<void> Index() {
  const Ending ending = co_await runDialogue(std::cin);
  if (ending == Ending::Fatal) co_await endFatally();
}

}  // namespace quarlo::menu
