#include "model/forms.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/records.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace {

// Every endpoint of the API. The token is left off only where clients other than the tool come:
// the server race probes /ping with a browser's User-Agent, proxy clients fetch /sub/CODE with
// their own, browsers open the page. The catalogue endpoints answer from the catalogue held in
// memory: a cached reply on the event loop, one not rendered yet on the render thread, so neither a
// database that stalls, nor a worker pool taken by uploads, nor a large rendering holds them up.
constexpr Endpoint kEndpoints[] = {
    {.path = "/ping", .label = "/ping", .needsClientToken = false, .handler = ping},
    {.path = "/version", .errorMember = model::kVersionErrorMember, .label = "/version", .handler = version},
    {.path = "/speed", .label = "/speed", .handler = speedTarget},
    {.path = "/tcpurl", .label = "/tcpurl", .handler = tcpTarget},
    {.path = "/as", .label = "/as", .handler = asns},
    {.path = "/port", .label = "/port", .handler = ports},
    {.path = "/iata", .label = "/iata", .handler = iatas},
    {.path = "/ip", .label = "/ip", .handler = candidates},
    {.path = "/locations", .errorMember = model::kLocationsErrorMember, .label = "/locations", .handler = locations},
    {.path = kUploadPrefix,
     .prefix = true,
     .suffix = kUploadSuffix,
     .methods = kPost,
     .usesStore = true,
     .takesBody = true,
     .label = kUploadEndpoint,
     .handler = upload,
     .gate = uploadGate},
    {.path = kListPrefix,
     .prefix = true,
     .usesStore = true,
     .label = "/sub/{code}",
     .needsClientToken = false,
     .handler = subscriptionList},
    // Browsers come here, sent by the tool; the form posts the code, a short body.
    {.path = kPagePath,
     .methods = kGet | kPost,
     .usesStore = true,
     .takesBody = true,
     .bodyLimit = kPageBodyLimit,
     .label = kPagePath,
     .needsClientToken = false,
     .handler = subscriptionPage},
};

constexpr Endpoint kUnknown{.path = "", .label = "other", .handler = noSuchEndpoint};

}  // namespace

std::optional<std::string_view> Endpoint::match(std::string_view p) const {
  if (!prefix) return p == path ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  if (p.size() < path.size() + suffix.size() || !p.starts_with(path) || !p.ends_with(suffix)) return std::nullopt;
  return p.substr(path.size(), p.size() - path.size() - suffix.size());
}

std::span<const Endpoint> endpoints() { return kEndpoints; }

const Endpoint& unknownEndpoint() { return kUnknown; }

const Endpoint& endpointFor(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const Endpoint& e : kEndpoints)
    if (e.match(path)) return e;
  return kUnknown;
}

Reply errorReply(const Endpoint& endpoint, int status, std::string_view message, std::string note) {
  return {status, std::string(kJson), model::encodeError(endpoint.errorMember, message), std::move(note), nullptr};
}

}  // namespace quarlo::server
