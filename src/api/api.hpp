#pragma once
// The API client: every request to the selected API server.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "model/var.hpp"
#include "net/error.hpp"
#include "net/time.hpp"

namespace quarlo::api {

// The subscription record the server keeps, as the upload reply carries it.
struct SubInfo {
  std::string Uuid;
  std::string IP;
  std::string SubLink;
  net::Time UpdatedAt;
};

boost::asio::awaitable<Outcome<std::vector<std::int64_t>>> ASNInfo();
boost::asio::awaitable<Outcome<std::vector<std::int64_t>>> PortInfo();
boost::asio::awaitable<Outcome<std::vector<std::string>>> IATAInfo();
boost::asio::awaitable<Outcome<std::vector<model::IpInfo>>> IPInfo(std::string asn, std::string port, std::string iata);
boost::asio::awaitable<Outcome<std::string>> SpeedUrl();
boost::asio::awaitable<Outcome<std::string>> TcpUrl();
boost::asio::awaitable<Outcome<std::string>> Locations();  // the body bytes exactly as received
boost::asio::awaitable<Outcome<SubInfo>> Sub(std::vector<model::Result> results);

}  // namespace quarlo::api
