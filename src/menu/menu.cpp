#include "menu/menu.hpp"

namespace quarlo::menu {

// Placeholder until the dialogue lands: start-up ends after the version notice.
boost::asio::awaitable<void> Index() { co_return; }

}  // namespace quarlo::menu
