#pragma once
// The API client: every request to the API server the race chose.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "api/exchange.hpp"
#include "func/srv.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"

namespace quarlo::api {

// Bound to one endpoint for its whole life; failures that the operations announce go to the
// console it was given.
class Client {
 public:
  Client(func::Srv endpoint, net::Console& console) : endpoint_(std::move(endpoint)), console_(&console) {}

  const func::Srv& endpoint() const { return endpoint_; }
  net::Console& console() const { return *console_; }

  boost::asio::awaitable<Expected<std::vector<std::int64_t>>> ASNInfo() const;
  boost::asio::awaitable<Expected<std::vector<std::int64_t>>> PortInfo() const;
  boost::asio::awaitable<Expected<std::vector<std::string>>> IATAInfo() const;
  boost::asio::awaitable<Expected<std::vector<model::IpInfo>>> IPInfo(std::string asn, std::string port,
                                                                      std::string iata) const;
  boost::asio::awaitable<Expected<std::string>> SpeedUrl() const;
  boost::asio::awaitable<Expected<std::string>> TcpUrl() const;
  boost::asio::awaitable<Expected<std::string>> Locations() const;  // the body bytes exactly as received
  boost::asio::awaitable<Expected<model::SubInfo>> Sub(std::vector<model::Result> results) const;

  // Sends `call` to the endpoint and interprets the reply. On success the value is the reply
  // body as received.
  boost::asio::awaitable<Expected<std::string>> exchange(Call call, net::ExchangeLimits limits = apiLimits()) const;

  // The exchange for an operation whose reply is JSON decoded into a T; nothing partial is handed on.
  template <class T, class Decode>
  boost::asio::awaitable<Expected<T>> exchangeJson(Call call, Decode decode,
                                                   net::ExchangeLimits limits = apiLimits()) const {
    T value{};
    call.payload = [&value, &decode](const net::json::bj::value& v) { return decode(v, value); };
    Expected<std::string> reply = co_await exchange(std::move(call), limits);
    if (!reply) co_return std::move(reply).failure();
    co_return std::move(value);
  }

 private:
  func::Srv endpoint_;
  net::Console* console_;
};

}  // namespace quarlo::api
