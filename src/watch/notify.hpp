#pragma once
// Telling the user's own endpoint (-notify) what the watch changed: one POST of a small JSON
// document per event, with a short time limit. A failure is one line, never fatal.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "net/console.hpp"

namespace quarlo::watch {

inline constexpr auto kNotifyLimit = std::chrono::seconds(5);

struct Notification {
  std::string time;                        // RFC 3339, UTC
  std::string event;                       // "change", "nothing-passes", "subscription"
  std::vector<std::string> before, after;  // "ip:port"
  std::string reason;
};

// {"time":...,"event":...,"old":[...],"new":[...],"reason":...}
std::string notificationJson(const Notification& n);

// POSTs the document to `url`; a failure or an answer other than 2xx is one line on `console`.
boost::asio::awaitable<void> sendNotification(std::string url, Notification n, net::Console& console);

}  // namespace quarlo::watch
