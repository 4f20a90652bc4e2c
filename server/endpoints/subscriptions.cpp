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

// The networks records are counted in: what one site is usually given.
constexpr int kNetworkPrefix4 = 24, kNetworkPrefix6 = 48;

// An IPv4 uploader is its address; an IPv6 uploader is its /64, inside which a household's
// privacy addresses rotate every day or so.
std::string uploaderKey(const std::string& address) {
  return address.find(':') == std::string::npos ? address : addressBlock(address, 32, 64);
}

}  // namespace

Reply upload(const Service& service, const Call& call) {
  const ServiceConfig& config = service.config;
  if (!config.subToken) return errorReply(call.endpoint, 503, "subscriptions are not enabled on this server");
  // Digests of equal length, compared in constant time: the reply time tells nothing about
  // how much of a guessed token was right.
  if (!sameDigest(sha256(call.part), *config.subToken))
    return errorReply(call.endpoint, 403, "unknown subscription token");

  // The token is the same in every copy of a build: it says "a quarlo client", not who. Each
  // uploader gets a record of its own, keyed by the address it uploads from (or each upload,
  // when the operator's users sit behind shared addresses).
  const Request& r = call.request;
  auto client = clientAddress(r.peer, r.forwardedFor, config.trustedProxies);
  if (!client) return errorReply(call.endpoint, 400, client.error());
  auto list = addressListFromUpload(r.body, config.subMaxEntries);
  if (!list) return errorReply(call.endpoint, 400, list.error());
  SubscriptionUpdate update;
  update.newUuid = randomUuid();
  update.uploader = config.subPerUpload ? "upload:" + update.newUuid : uploaderKey(*client);
  update.network = addressBlock(*client, kNetworkPrefix4, kNetworkPrefix6);
  update.ip = std::move(*list);
  update.newSubLink = randomHex(kCodeBytes);
  update.nowNanos = nowNanos();
  update.caps = config.subCaps;
  auto saved = service.store.saveSubscription(update);
  if (!saved) return storageFailure(call.endpoint, saved.error());
  if (saved->full) {
    metrics().subscriptionRefused();
    return errorReply(call.endpoint, 503, "subscription storage is full; try again later");
  }
  if (saved->replaced > 0) metrics().subscriptionsReplaced(saved->replaced);
  return jsonReply(model::encodeSubInfo(saved->info));
}

Reply subscriptionList(const Service& service, const Call& call) {
  const std::string_view code = call.part;
  bool wellFormed = code.size() == 2 * kCodeBytes;
  for (char c : code) wellFormed = wellFormed && hexValue(c) >= 0 && !(c >= 'A' && c <= 'F');
  if (!wellFormed) return errorReply(call.endpoint, 404, "no subscription with this code");
  auto list = service.store.subscriptionList(std::string(code));
  if (!list) return storageFailure(call.endpoint, list.error());
  if (!*list) return errorReply(call.endpoint, 404, "no subscription with this code");
  return textReply(std::move(**list));
}

}  // namespace quarlo::server
