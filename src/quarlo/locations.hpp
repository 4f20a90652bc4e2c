#pragma once
// The data-centre location table and its file "locations.json".
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "api/api.hpp"
#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::engine {

// Reads "locations.json" from the working directory, fetching and storing it through `client`
// first when it does not exist. Prints its progress on the client's console.
boost::asio::awaitable<Expected<model::LocationTable>> loadLocations(const api::Client& client);

// The same with the reply's bytes from `fetch`, which is called only when the file does not
// exist: a run from a list finds an API server only then.
using FetchLocations = std::function<boost::asio::awaitable<Expected<std::string>>()>;
boost::asio::awaitable<Expected<model::LocationTable>> loadLocations(const FetchLocations& fetch,
                                                                     net::Console& console);

}  // namespace quarlo::engine
