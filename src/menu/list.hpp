#pragma once
// A run from the user's own list (-f): no discovery, race, version notice, catalogues, dialogue
// or candidate query; the list's addresses go straight to the test engine.
#include <boost/asio/awaitable.hpp>

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "menu/dialogue.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"

namespace quarlo::menu {

// "./result/list-<name>.csv": <name> is the list's file name cut to ASCII letters, digits, '.',
// '-' and '_', or "stdin" for "-", so it can never name another directory or a filter's file.
std::string listResultFileName(std::string_view path);

// Reads the list -f names (standard input for "-"), before anything goes on the network. A list
// that cannot be opened, has malformed lines (each named with its number, the first few, then
// how many more) or holds no address is refused with a message: the error is the exit status.
Expected<std::vector<model::IpInfo>, int> loadList(const model::Options& options, std::istream& standardInput,
                                                   net::Console& console);

// The list as a source of rankings: the location table is loaded once (see runList).
boost::asio::awaitable<RunSource> listSource(std::vector<model::IpInfo> candidates, const model::Options& options,
                                             FindServer findServer, net::Console& console);

// Tests the candidates. The location table is the local file; only when there is none is
// `findServer` asked for the API server (once, shared with -sub), and when that fails too the
// rows keep their data centres with empty location columns.
boost::asio::awaitable<Ending> runList(std::vector<model::IpInfo> candidates, const model::Options& options,
                                       FindServer findServer, net::Console& console);

}  // namespace quarlo::menu
