#include <functional>

#include "model/forms.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace {

// Renders a reply body from the catalogue held.
using Render = std::function<std::string(const CatalogueView&)>;

// Each reply is rendered once per catalogue version and then shared: a full candidate list is
// megabytes of JSON that every client fetches. Rendering happens on one thread of its own (the
// front sends a miss there), so clients asking for the same reply at once queue behind its one
// rendering and then find it cached.
Reply catalogue(const Service& service, const std::string& key, const Render& render) {
  const auto view = service.catalogue.view();
  auto body = service.cache.find(key, view->version);
  // A miss is looked up twice, on the event loop and again on the render thread: it is counted
  // where it is rendered, so each request counts once.
  if (!body && !service.mayRender) return Reply{kNotRendered, {}, {}, {}, nullptr};
  if (body) {
    metrics().cacheHit();
  } else {
    metrics().cacheMiss();
    body = std::make_shared<const std::string>(render(*view));
    service.cache.put(key, view->version, body);
  }
  Reply reply = jsonReply("");
  reply.shared = std::move(body);
  return reply;
}

}  // namespace

Reply asns(const Service& service, const Call&) {
  return catalogue(service, "/as", [](const CatalogueView& v) { return encodeIntegers(v.asns); });
}

Reply ports(const Service& service, const Call&) {
  return catalogue(service, "/port", [](const CatalogueView& v) { return encodeIntegers(v.ports); });
}

Reply iatas(const Service& service, const Call&) {
  return catalogue(service, "/iata", [](const CatalogueView& v) { return encodeStrings(v.iatas); });
}

Reply candidates(const Service& service, const Call& call) {
  auto filter = parseCandidateQuery(call.query);
  if (!filter) return errorReply(call.endpoint, 400, filter.error());
  const CandidateFilter& f = *filter;
  const std::string key = "/ip " + std::to_string(f.asn) + " " + std::to_string(f.port) + " " + f.iata;
  return catalogue(service, key, [&](const CatalogueView& v) { return model::encodeCandidates(v.matching(f)); });
}

// Served from the one copy the catalogue holds, never copied per request: the imported table, or
// the compiled-in one while none has been imported.
Reply locations(const Service& service, const Call&) {
  Reply reply = jsonReply("");
  reply.shared = service.catalogue.view()->locations;
  return reply;
}

}  // namespace quarlo::server
