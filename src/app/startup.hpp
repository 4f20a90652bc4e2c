#pragma once
// Start-up: choose the API server and show the version notice.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "func/api_url.hpp"
#include "func/srv.hpp"
#include "net/console.hpp"
#include "version/version.hpp"

namespace quarlo::app {

// The second line of the notice when a newer version exists or the latest is unknown.
std::string downloadLine();

// The notice for the outcome of a version check.
std::string versionNotice(const Expected<version::VersionCheck>& check);

// The notice builder: asks the client's server for the latest version and words the answer.
boost::asio::awaitable<std::string> Version(const api::Client& client);

using Discovery = std::function<boost::asio::awaitable<std::vector<func::Srv>>()>;

// Discovery and race, timed on one line: the client of the chosen endpoint.
boost::asio::awaitable<api::Client> findServer(Discovery discover, net::Console& console, func::RaceLimits race = {});

// Everything between the option parse and the dialogue: discovery and race (timed), then the
// version notice. The endpoint the race chose is fixed from the timing line on: the result is
// the client of every later request.
boost::asio::awaitable<api::Client> startUp(Discovery discover, net::Console& console, func::RaceLimits race = {});

}  // namespace quarlo::app
