#include "api/exchange.hpp"

#include <build_settings.hpp>

#include "api/api.hpp"
#include "model/messages.hpp"

namespace quarlo::api {

namespace json = net::json;

namespace {

std::string userAgent() { return "QUARLO/" + std::string(settings::kClientToken); }

}  // namespace

boost::asio::awaitable<Expected<std::string>> Client::exchange(Call call, net::ExchangeLimits limits) const {
  const FailurePolicy policy = call.policy;
  net::HttpRequest request;
  request.method = std::move(call.method);
  request.url = endpoint_.String() + call.path;
  request.headers = {{"User-Agent", userAgent()}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  request.body = std::move(call.body);
  net::HttpResult response = co_await net::httpExchange(std::move(request), limits);

  if (!response) {
    net::HttpFailure& failure = response.error();
    if (failure.stage == net::HttpStage::Request) {
      if (policy.sayRequest) console_->line(msg::kRequestFailed);
      co_return fail(std::move(failure.text));
    }
    if (policy.sayTransport) console_->line(msg::kRequestFailed);
    co_return fail(policy.hideTransport ? std::string(msg::kRequestFailed) : std::move(failure.text));
  }

  // The server marks failures in the body, whatever the status, and the test is deliberately
  // plain substring matching: that is how its replies are told apart.
  if (response->body.find(call.errorMarker) != std::string::npos) {
    if (auto text = model::decodeError(response->body, call.errorMember)) co_return fail(std::move(*text));
    if (policy.sayJson) console_->line(msg::kJsonFailed);
    co_return fail(std::string(msg::kUnknownError));
  }

  if (policy.requireOk && response->status != 200) co_return fail(std::string(msg::kRequestFailed));

  if (call.payload) {
    auto v = json::parse(response->body);
    if (!v || !call.payload(*v)) {
      if (policy.sayJson) console_->line(msg::kJsonFailed);
      co_return fail(std::string(msg::kJsonFailed));
    }
  }
  co_return std::move(response->body);
}

}  // namespace quarlo::api
