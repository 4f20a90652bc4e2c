#include "api/exchange.hpp"

#include <quarlo/settings.hpp>

#include <iostream>

#include "func/srv.hpp"

namespace quarlo::api {

namespace json = net::json;

void say(std::string_view line) { std::cout << line << '\n' << std::flush; }

namespace {

std::string userAgent() { return "QUARLO/" + std::string(settings::kClientToken); }

// The text of an error reply, or nothing when the body is not an object whose member is a string
// (or null, or missing: the reply is still an error, with an empty text).
std::optional<std::string> errorReplyText(std::string_view body, std::string_view member) {
  json::bj::value v;
  if (json::parse(body, v) || !v.is_object()) return std::nullopt;
  std::string text;
  if (json::Fields().add(member, text).decode(v)) return std::nullopt;
  return text;
}

}  // namespace

boost::asio::awaitable<Outcome<std::string>> exchange(Call call, net::ExchangeLimits limits) {
  const FailurePolicy policy = call.policy;
  Outcome<std::string> out;

  net::HttpRequest request;
  request.method = std::move(call.method);
  request.url = func::SelectedSrv().String() + call.path;
  request.headers = {{"User-Agent", userAgent()}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  request.body = std::move(call.body);
  net::HttpResponse response = co_await net::httpExchange(std::move(request), limits);

  switch (response.stage) {
    case net::HttpStage::Done:
      break;
    case net::HttpStage::Request:
      if (policy.sayRequest) say(kRequestFailed);
      out.err = std::move(response.error);
      co_return out;
    case net::HttpStage::Exchange:
    case net::HttpStage::Body:
      if (policy.sayTransport) say(kRequestFailed);
      out.err = policy.hideTransport ? std::string(kRequestFailed) : std::move(response.error);
      co_return out;
  }

  // The server marks failures in the body, whatever the status, and the test is deliberately
  // plain substring matching: that is how its replies are told apart.
  if (response.body.find(call.errorMarker) != std::string::npos) {
    if (auto text = errorReplyText(response.body, call.errorMember)) {
      out.err = std::move(*text);
    } else {
      if (policy.sayJson) say(kJsonFailed);
      out.err = std::string(kUnknownError);
    }
    co_return out;
  }

  if (policy.requireOk && response.status != 200) {
    out.err = std::string(kRequestFailed);
    co_return out;
  }

  if (call.payload) {
    json::bj::value v;
    if (json::parse(response.body, v) || call.payload(v)) {
      if (policy.sayJson) say(kJsonFailed);
      out.err = std::string(kJsonFailed);
      co_return out;
    }
  }
  out.value = std::move(response.body);
  co_return out;
}

}  // namespace quarlo::api
