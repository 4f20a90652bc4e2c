#include "model/forms.hpp"
#include "server/endpoints/handlers.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"

namespace quarlo::server {

namespace {

// Subscription codes: 24 random bytes (192 bits) as hex, so they cannot be guessed or walked.
// Hex cannot spell an error marker by accident.
constexpr std::size_t kCodeBytes = 24;

}  // namespace

Reply upload(const Service& service, const Call& call) {
  const ServiceConfig& config = service.config;
  if (!config.subToken) return errorReply(call.endpoint, 503, "subscriptions are not enabled on this server");
  // Digests of equal length, compared in constant time: the reply time tells nothing about
  // how much of a guessed token was right.
  if (!sameDigest(sha256(call.part), *config.subToken))
    return errorReply(call.endpoint, 403, "unknown subscription token");

  // The token is the same in every copy of a build: it says "a quarlo client", not who. Each
  // uploader gets a record of its own, keyed by the address it uploads from.
  const Request& r = call.request;
  auto uploader = clientAddress(r.peer, r.forwardedFor, config.trustedProxies);
  if (!uploader) return errorReply(call.endpoint, 400, uploader.error());
  auto list = addressListFromUpload(r.body, config.subMaxEntries);
  if (!list) return errorReply(call.endpoint, 400, list.error());
  SubscriptionUpdate update{std::move(*uploader), std::move(*list), randomUuid(), randomHex(kCodeBytes), nowNanos()};
  auto saved = service.store.saveSubscription(update);
  if (!saved) return storageFailure(call.endpoint, saved.error());
  return jsonReply(model::encodeSubInfo(*saved));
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
