#include "server/endpoints/handlers.hpp"
#include "server/endpoints/records.hpp"

namespace quarlo::server {

Reply ping(const Service&, const Call&) { return textReply("pong"); }

Reply version(const Service& service, const Call&) {
  const ServiceConfig& c = service.config;
  return jsonReply(encodeVersion(c.major, c.minor, c.patch));
}

Reply speedTarget(const Service& service, const Call&) { return textReply(service.config.speedTarget); }

Reply tcpTarget(const Service& service, const Call&) { return textReply(service.config.tcpTarget); }

Reply noSuchEndpoint(const Service&, const Call& call) { return errorReply(call.endpoint, 404, "no such endpoint"); }

Reply jsonReply(std::string body) { return {200, std::string(kJson), std::move(body), {}, nullptr}; }

Reply textReply(std::string body) { return {200, std::string(kText), std::move(body), {}, nullptr}; }

Reply storageFailure(const Endpoint& endpoint, std::string detail) {
  return errorReply(endpoint, 503, "the server's database is unavailable", std::move(detail));
}

}  // namespace quarlo::server
