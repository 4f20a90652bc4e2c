#include "menu/menu.hpp"

#include <iostream>

#include "menu/dialogue.hpp"

namespace quarlo::menu {

boost::asio::awaitable<void> Index(const model::Options& options, const engine::RunConfig& config,
                                   const api::Client& client) {
  const Ending ending = co_await runDialogue(std::cin, options, config, client);
  if (ending == Ending::Fatal) co_await endFatally(client.console());
}

}  // namespace quarlo::menu
