#include "api/gost/exchange.hpp"

#include <iostream>

#include "api/gost/gost.hpp"
#include "model/var.hpp"
#include "net/http.hpp"
#include "net/json.hpp"

namespace quarlo::gost {

namespace {

constexpr std::string_view kOkReply = R"({"msg":"OK"})";
constexpr std::string_view kDuplicateReply = R"({"code":40002,"msg":"object duplicated"})";
// GOST's error code for "object already exists"; newer releases put their own text beside it
// ("service <name> already exists") and answer with status 400.
constexpr std::int64_t kDuplicateCode = 40002;

}  // namespace

bool isDuplicateReply(std::string_view body) {
  if (body == kDuplicateReply) return true;
  net::json::bj::value v;
  if (net::json::parse(body, v) || !v.is_object()) return false;
  std::int64_t code = 0;
  if (net::json::Fields().add("code", code).decode(v)) return false;
  return code == kDuplicateCode;
}

boost::asio::awaitable<Exchanged> gostExchange(std::string method, std::string path, std::string body) {
  net::HttpRequest request;
  request.method = std::move(method);
  // The base address is used as typed: a trailing "/" on it gives a doubled slash.
  request.url = model::options().gostApi + path;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  request.body = std::move(body);
  net::ExchangeLimits limits;
  limits.timeout = kGostTimeout;
  limits.bodyCap = kGostBodyCap;
  const net::HttpResponse response = co_await net::httpExchange(std::move(request), limits);
  Exchanged out;
  if (!response.ok()) {
    std::cout << response.error << '\n';
    out.err = response.error;
    co_return out;
  }
  std::cout << response.body << '\n';
  // Only the body counts; GOST's status codes are not consistent across releases.
  if (response.body == kOkReply) out.reply = Reply::Ok;
  else if (isDuplicateReply(response.body)) out.reply = Reply::Duplicate;
  co_return out;
}

}  // namespace quarlo::gost
