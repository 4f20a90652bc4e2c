#pragma once
// Start-up: choose the API server and show the version notice.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "func/api_url.hpp"
#include "func/srv.hpp"
#include "version/version.hpp"

namespace quarlo::app {

// The second line of the notice when a newer version exists or the latest is unknown.
std::string downloadLine();

// The notice for the outcome of a version check.
std::string versionNotice(const version::VersionCheck& check);

// The notice builder: asks the selected server for the latest version and words the answer.
boost::asio::awaitable<std::string> Version();

using Discovery = std::function<boost::asio::awaitable<std::vector<func::Srv>>()>;

// Everything between the option parse and the dialogue: discovery and race (timed), the
// selected server, the version notice.
boost::asio::awaitable<void> startUp(Discovery discover, func::RaceLimits race = {});

}  // namespace quarlo::app
