#pragma once
// Host name lookup that never waits behind another lookup.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "net/asio.hpp"
#include "net/expected.hpp"

namespace quarlo::net {

// The addresses of `host` (a name or an address literal) for TCP to `port`, from the system
// resolver. Each lookup runs on a thread of its own, so a resolver that is slow to answer one
// name holds up no other lookup; at `deadline` the lookup is abandoned (its thread ends on its
// own later) and fails with "i/o timeout". The error is the resolver's text.
asio::awaitable<Expected<std::vector<asio::ip::tcp::endpoint>>> resolveHost(std::string host, std::uint16_t port,
                                                                            Clock::time_point deadline);

}  // namespace quarlo::net
