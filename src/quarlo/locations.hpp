#pragma once
// The data-centre location table and its file "locations.json".
#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::engine {

// Reads "locations.json" from the working directory, fetching and storing it through `client`
// first when it does not exist. Prints its progress on the client's console.
boost::asio::awaitable<Expected<model::LocationTable>> loadLocations(const api::Client& client);

}  // namespace quarlo::engine
