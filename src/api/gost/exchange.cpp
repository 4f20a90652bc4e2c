#include "api/gost/exchange.hpp"

#include "api/gost/gost.hpp"
#include "model/messages.hpp"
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
  auto v = net::json::parse(body);
  if (!v || !v->is_object()) return false;
  std::int64_t code = 0;
  if (!net::json::Fields().add("code", code).decode(*v)) return false;
  return code == kDuplicateCode;
}

boost::asio::awaitable<Expected<Reply>> Client::exchange(std::string method, std::string path, std::string body) const {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = baseUrl_ + path;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  request.body = std::move(body);
  net::ExchangeLimits limits;
  limits.timeout = kGostTimeout;
  limits.bodyCap = kGostBodyCap;
  const net::HttpResult response = co_await net::httpExchange(std::move(request), limits);
  if (!response) {
    console_->peerLine("", response.error().text);
    co_return fail(response.error().text);
  }
  console_->peerLine("", response->body);
  // Only the body counts; GOST's status codes are not consistent across releases.
  if (response->body == kOkReply) co_return Reply::Ok;
  if (isDuplicateReply(response->body)) co_return Reply::Duplicate;
  co_return Reply::Other;
}

boost::asio::awaitable<Status> Client::createOrReplace(std::string path, std::string replacePath,
                                                       std::string body) const {
  const Expected<Reply> r = co_await exchange("POST", std::move(path), body);
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  // Only the create switches to the update; an update has no second chance.
  if (*r == Reply::Duplicate) co_return co_await replace(std::move(replacePath), std::move(body));
  co_return fail(std::string(msg::kGostFailed));
}

boost::asio::awaitable<Status> Client::replace(std::string path, std::string body) const {
  const Expected<Reply> r = co_await exchange("PUT", std::move(path), std::move(body));
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  co_return fail(std::string(msg::kGostFailed));
}

}  // namespace quarlo::gost
