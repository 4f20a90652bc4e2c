#include "watch/notify.hpp"

#include <boost/json.hpp>

#include "model/messages.hpp"
#include "net/http.hpp"

namespace quarlo::watch {

std::string notificationJson(const Notification& n) {
  boost::json::object doc;
  doc["time"] = n.time;
  doc["event"] = n.event;
  boost::json::array before, after;
  for (const auto& a : n.before) before.emplace_back(a);
  for (const auto& a : n.after) after.emplace_back(a);
  doc["old"] = std::move(before);
  doc["new"] = std::move(after);
  doc["reason"] = n.reason;
  return boost::json::serialize(doc);
}

boost::asio::awaitable<void> sendNotification(std::string url, Notification n, net::Console& console) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = notificationJson(n);
  // The answer's body is of no interest: a few KB show it came.
  const net::ExchangeLimits limits{.timeout = kNotifyLimit, .bodyCap = 4096};
  const auto reply = co_await net::httpExchange(std::move(request), limits);
  if (!reply && reply.error().stage != net::HttpStage::Body) {
    console.peerLine(msg::kNotifyFailed, reply.error().text);
    co_return;
  }
  const int status = reply ? reply->status : reply.error().partial.status;
  if (status < 200 || status > 299) console.line(std::string(msg::kNotifyFailed) + "HTTP " + std::to_string(status));
}

}  // namespace quarlo::watch
