#include "menu/menu.hpp"

#include <iostream>

#include "menu/dialogue.hpp"
#include "menu/list.hpp"

namespace quarlo::menu {

boost::asio::awaitable<void> Index(const model::Options& options, const api::Client& client) {
  const Ending ending = co_await runDialogue(std::cin, options, client);
  if (ending == Ending::Fatal) co_await endFatally(client.console());
}

boost::asio::awaitable<void> List(std::vector<model::IpInfo> candidates, const model::Options& options,
                                  FindServer findServer, net::Console& console) {
  const Ending ending = co_await runList(std::move(candidates), options, std::move(findServer), console);
  if (ending == Ending::Fatal) co_await endFatally(console);
}

}  // namespace quarlo::menu
