#pragma once
// -watch: after a run as usual, the published addresses are checked every interval (a connect,
// the trace, a short download), and the filter or list is ranked again when one of them fails or
// falls well below its baseline, or on schedule. A new set replaces the working one only when one
// of the working set failed or it is clearly better, so noise never swaps them back and forth;
// a ranking that finds nothing leaves every publication as it is.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "menu/dialogue.hpp"
#include "model/var.hpp"
#include "net/console.hpp"

namespace quarlo::watch {

// Runs the first ranking as a run without the watch would, then keeps watching until SIGTERM or
// SIGINT, which end the process with status 0. Returns only when the first run ends the program
// (the ending is then as without the watch).
boost::asio::awaitable<menu::Ending> Watch(menu::RunSource source, const model::Options& options,
                                           net::Console& console);

}  // namespace quarlo::watch
