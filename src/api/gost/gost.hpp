#pragma once
// The GOST web API client: creates, or replaces when they already exist, the service and
// admission objects through which the best addresses are published.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/gost/exchange.hpp"
#include "model/var.hpp"
#include "net/console.hpp"
#include "net/expected.hpp"

namespace quarlo::gost {

// GOST runs next to the tool and answers at once; a proxy that accepts the connection and then
// says nothing must not hold the run up for longer than this per call.
inline constexpr std::chrono::seconds kGostTimeout{10};
// GOST's replies are a few dozen bytes; anything far larger is not a GOST reply.
inline constexpr std::size_t kGostBodyCap = 1u << 20;

// The one admission object the services name: only private and loopback clients may use them.
inline constexpr std::string_view kAdmissionName = "quarlo-mordun-block-ip";
inline constexpr std::string_view kAdmissionDocument =
    R"({"name":"quarlo-mordun-block-ip","whitelist":true,"matchers":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8"]})";
static_assert(kAdmissionDocument.size() == 123);

// The compact JSON form of a service document; empty lists are written as null.
std::string encodeServices(const model::Services& service);

// The web API of one GOST instance, at the base address as typed (a trailing "/" on it gives a
// doubled slash). Each call prints GOST's reply (or the failure's text) on a line of its own and
// succeeds only for the reply {"msg":"OK"}. The create calls switch to the matching update when
// GOST answers that the object already exists.
class Client {
 public:
  Client(std::string baseUrl, net::Console& console) : baseUrl_(std::move(baseUrl)), console_(&console) {}
  net::Console& console() const { return *console_; }

  boost::asio::awaitable<Status> GostCreate(model::Services service) const;
  boost::asio::awaitable<Status> GostPUT(std::string name, model::Services service) const;
  boost::asio::awaitable<Status> GostAdmissionCreate() const;
  boost::asio::awaitable<Status> GostAdmissionPUT() const;

 private:
  // Sends `body` with `method` to the base address followed by `path`, prints the reply body
  // (or the failure's text) as one line and classifies the reply. Fails when the request could
  // not be made or its reply not read.
  boost::asio::awaitable<Expected<Reply>> exchange(std::string method, std::string path, std::string body) const;
  // POSTs `body` to `path`; when GOST answers that the object exists, replaces it with a PUT to
  // `replacePath` instead.
  boost::asio::awaitable<Status> createOrReplace(std::string path, std::string replacePath, std::string body) const;
  // PUTs `body` to `path`.
  boost::asio::awaitable<Status> replace(std::string path, std::string body) const;

  std::string baseUrl_;
  net::Console* console_;
};

}  // namespace quarlo::gost
