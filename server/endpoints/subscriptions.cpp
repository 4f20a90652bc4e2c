#include "model/forms.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace {

// Subscription codes: 24 random bytes (192 bits) as hex, so they cannot be guessed or walked.
// Hex cannot spell an error marker by accident.
constexpr std::size_t kCodeBytes = 24;

// An IPv4 uploader is its address; an IPv6 uploader is its /64, inside which a household's
// privacy addresses rotate every day or so.
std::string uploaderKey(const std::string& address) {
  return address.find(':') == std::string::npos ? address : addressBlock(address, 32, 64);
}

// The nested networks a client's records count against, innermost first.
std::vector<CappedNetwork> networksOf(const std::string& client, const SubscriptionCaps& caps) {
  const bool v6 = client.find(':') != std::string::npos;  // canonical: a mapped IPv4 address is IPv4
  std::vector<CappedNetwork> out;
  for (const NetworkCap& cap : v6 ? caps.ipv6 : caps.ipv4)
    out.push_back({addressBlock(client, cap.prefix, cap.prefix), cap.records});
  return out;
}

}  // namespace

std::optional<Reply> uploadGate(const Service& service, const Call& call) {
  const ServiceConfig& config = service.config;
  if (!config.subToken) return errorReply(call.endpoint, 503, "subscriptions are not enabled on this server");
  // Digests of equal length, compared in constant time: the reply time tells nothing about
  // how much of a guessed token was right.
  if (!sameDigest(sha256(call.part), *config.subToken))
    return errorReply(call.endpoint, 403, "unknown subscription token");
  return std::nullopt;
}

// The router has passed the gate above.
Reply upload(const Service& service, const Call& call) {
  const ServiceConfig& config = service.config;

  // The token is the same in every copy of a build: it says "a quarlo client", not who. Each
  // uploader gets a record of its own, keyed by the address it uploads from (or each upload,
  // when the operator's users sit behind shared addresses).
  const Request& r = call.request;
  auto client = clientAddress(r.peer, r.forwardedFor, config.trustedProxies);
  if (!client) return errorReply(call.endpoint, 400, client.error());
  auto uploaded = readUpload(r.body, config.subMaxEntries);
  if (!uploaded) return errorReply(call.endpoint, 400, uploaded.error());
  SubscriptionUpdate update;
  update.newUuid = randomUuid();
  update.client = uploaderKey(*client);
  update.uploader = config.subPerUpload ? "upload:" + update.newUuid : update.client;
  update.networks = networksOf(*client, config.subCaps);
  update.total = config.subCaps.total;
  update.replaceOwnOldest = config.subPerUpload;
  update.ip = std::move(uploaded->lines);
  update.nodes = std::move(uploaded->nodes);
  update.newSubLink = randomHex(kCodeBytes);
  update.nowNanos = nowNanos();
  auto saved = service.store.saveSubscription(update);
  if (!saved) return storageFailure(call.endpoint, saved.error());
  // A full network or storage frees up as records expire; nobody else's record makes room.
  switch (saved->refused) {
    case SavedSubscription::Refused::No: break;
    case SavedSubscription::Refused::NetworkFull:
      metrics().subscriptionRefused(SubscriptionRefusal::NetworkFull);
      return errorReply(call.endpoint, 503,
                        "the network " + saved->fullNetwork.block + " has its " +
                            std::to_string(saved->fullNetwork.records) +
                            " subscriptions already; a new one can be stored once some expire");
    case SavedSubscription::Refused::StorageFull:
      metrics().subscriptionRefused(SubscriptionRefusal::StorageFull);
      return errorReply(call.endpoint, 503, "subscription storage is full; try again later");
  }
  if (saved->replaced > 0) metrics().subscriptionsReplaced(saved->replaced);
  service.codes.add(saved->info.SubLink);
  return jsonReply(model::encodeSubInfo(saved->info));
}

namespace {

bool wellFormedCode(std::string_view code) {
  bool ok = code.size() == 2 * kCodeBytes;
  for (char c : code) ok = ok && hexValue(c) >= 0 && !(c >= 'A' && c <= 'F');
  return ok;
}

}  // namespace

Expected<Lookup> findSubscription(const Service& service, const Request& request, std::string_view code) {
  // Guessing is counted per client as uploads are keyed (the limiter knows how). A client the
  // proxies do not name is counted as the peer it arrives from.
  auto client = clientAddress(request.peer, request.forwardedFor, service.config.trustedProxies);
  const std::string& address = client ? *client : request.peer;
  // A right code is served however many wrong ones came before it; a wrong one past the bound is
  // refused, from memory where the live codes say it is wrong, so guessing costs no database read.
  const bool slowed = !service.limiter.allowed(address);
  std::optional<StoredSubscription> found;
  if (wellFormedCode(code) && (!slowed || service.codes.mayHold(code))) {
    auto read = service.store.subscription(std::string(code));
    if (!read) return read.failure();
    found = std::move(*read);
  }
  if (found) return Lookup{Lookup::kFound, std::move(*found)};
  service.limiter.missed(address);
  return Lookup{slowed ? Lookup::kSlowed : Lookup::kAbsent, {}};
}

Reply subscriptionList(const Service& service, const Call& call) {
  // Proxy clients read the plain lines; tools that want the fields ask for JSON or CSV.
  enum class Form { kLines, kJson, kCsv } form = Form::kLines;
  if (!call.query.empty()) {
    const auto value = call.query.starts_with("format=") ? formDecode(call.query.substr(7)) : std::nullopt;
    if (value == "json") form = Form::kJson;
    else if (value == "csv") form = Form::kCsv;
    else return errorReply(call.endpoint, 400, "the only query is format=json or format=csv");
  }
  auto found = findSubscription(service, call.request, call.part);
  if (!found) return storageFailure(call.endpoint, found.error());
  if (found->outcome == Lookup::kSlowed) return errorReply(call.endpoint, 429, "too many wrong codes; try again later");
  if (found->outcome == Lookup::kAbsent) return errorReply(call.endpoint, 404, "no subscription with this code");
  StoredSubscription& sub = found->subscription;
  Reply reply;
  if (form == Form::kLines) {
    reply = textReply(std::move(sub.ip));
  } else {
    const auto nodes = storedNodes(sub.ip, sub.nodes);
    reply = form == Form::kJson ? jsonReply(encodeNodesJson(nodes))
                                : Reply{200, "text/csv; charset=utf-8", encodeNodesCsv(nodes), {}, nullptr};
  }
  // Uploaded texts are in it: a browser opening the feed must never take it for a page.
  reply.headers = {{"X-Content-Type-Options", "nosniff"}};
  return reply;
}

}  // namespace quarlo::server
