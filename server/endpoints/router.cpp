#include "server/endpoints/router.hpp"

namespace quarlo::server {

namespace {

constexpr std::string_view kClientPrefix = "QUARLO/";

unsigned methodBit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "POST") return kPost;
  return 0;
}

std::string methodNames(unsigned methods) {
  std::string out;
  for (const auto& [bit, name] : {std::pair{kGet, "GET"}, std::pair{kPost, "POST"}})
    if ((methods & bit) != 0) out += (out.empty() ? "" : " or ") + std::string(name);
  return out;
}

}  // namespace

std::optional<Reply> Router::refusal(const Endpoint& endpoint, const Request& request) const {
  // The server race probes with a browser's User-Agent and proxy clients fetch subscriptions
  // with their own: only the API endpoints are tied to the client token.
  if (endpoint.needsClientToken && config_.clientToken) {
    const std::string_view ua = request.userAgent;
    const bool ok =
        ua.starts_with(kClientPrefix) && sameDigest(sha256(ua.substr(kClientPrefix.size())), *config_.clientToken);
    if (!ok) return errorReply(endpoint, 403, "this server answers only quarlo clients");
  }
  if ((endpoint.methods & methodBit(request.method)) == 0)
    return errorReply(endpoint, 405, "method not allowed: use " + methodNames(endpoint.methods));
  if (endpoint.gate != nullptr) return endpoint.gate(service(), call(endpoint, request));
  return std::nullopt;
}

Call Router::call(const Endpoint& endpoint, const Request& request) {
  const std::string_view target = request.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return Call{request, endpoint, endpoint.match(path).value_or(std::string_view()), query};
}

Reply Router::answer(const Endpoint& endpoint, const Request& request, bool mayRender) const {
  if (auto refused = refusal(endpoint, request)) return std::move(*refused);
  return endpoint.handler(service(mayRender), call(endpoint, request));
}

}  // namespace quarlo::server
