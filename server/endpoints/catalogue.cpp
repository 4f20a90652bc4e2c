#include <functional>

#include "model/forms.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"

namespace quarlo::server {

namespace {

// Renders a reply body from the store; none only for the location table before one is imported.
using Render = std::function<Expected<std::optional<std::string>>()>;

// The version is read before the rows: a reply is never labelled newer than its content, so a
// reply rendered while an import commits is replaced on the next request.
Reply catalogue(const Service& service, const Call& call, const std::string& key, const Render& render) {
  auto version = service.store.catalogueVersion();
  if (!version) return storageFailure(call.endpoint, version.error());
  auto body = service.cache.find(key, *version);
  if (!body) {
    auto rendered = render();
    if (!rendered) return storageFailure(call.endpoint, rendered.error());
    if (!*rendered) return errorReply(call.endpoint, 404, "no location table has been imported");
    body = std::make_shared<const std::string>(std::move(**rendered));
    service.cache.put(key, *version, body);
  }
  Reply reply = jsonReply("");
  reply.shared = std::move(body);
  return reply;
}

template <class List, class Encode>
Render encoded(Expected<List> (Store::*read)(), Store& store, Encode encode) {
  return [read, &store, encode]() -> Expected<std::optional<std::string>> {
    auto list = (store.*read)();
    if (!list) return list.failure();
    return std::optional<std::string>(encode(*list));
  };
}

}  // namespace

Reply asns(const Service& service, const Call& call) {
  return catalogue(service, call, "/as", encoded(&Store::asns, service.store, encodeIntegers));
}

Reply ports(const Service& service, const Call& call) {
  return catalogue(service, call, "/port", encoded(&Store::ports, service.store, encodeIntegers));
}

Reply iatas(const Service& service, const Call& call) {
  return catalogue(service, call, "/iata", encoded(&Store::iatas, service.store, encodeStrings));
}

Reply candidates(const Service& service, const Call& call) {
  auto filter = parseCandidateQuery(call.query);
  if (!filter) return errorReply(call.endpoint, 400, filter.error());
  const CandidateFilter& f = *filter;
  const std::string key = "/ip " + std::to_string(f.asn) + " " + std::to_string(f.port) + " " + f.iata;
  return catalogue(service, call, key, [&]() -> Expected<std::optional<std::string>> {
    auto list = service.store.candidates(f);
    if (!list) return list.failure();
    return std::optional<std::string>(model::encodeCandidates(*list));
  });
}

// Megabytes that every client fetches: served from one shared copy, not read per request.
Reply locations(const Service& service, const Call& call) {
  return catalogue(service, call, "/locations", [&] { return service.store.locations(); });
}

}  // namespace quarlo::server
