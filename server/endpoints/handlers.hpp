#pragma once
// The handlers of the endpoint table, one per endpoint, and what they share.
#include <string>

#include "net/html.hpp"
#include "server/endpoints/endpoint.hpp"
#include "server/endpoints/service.hpp"

namespace quarlo::server {

// ---- fixed_replies.cpp: answered from the settings, never waiting on the database ----
Reply ping(const Service& service, const Call& call);
Reply version(const Service& service, const Call& call);
Reply speedTarget(const Service& service, const Call& call);
Reply tcpTarget(const Service& service, const Call& call);
Reply noSuchEndpoint(const Service& service, const Call& call);

// ---- catalogue.cpp: the catalogue held in memory, each reply rendered once per version ----
Reply asns(const Service& service, const Call& call);
Reply ports(const Service& service, const Call& call);
Reply iatas(const Service& service, const Call& call);
Reply candidates(const Service& service, const Call& call);
Reply locations(const Service& service, const Call& call);

// ---- subscriptions.cpp ----
Reply upload(const Service& service, const Call& call);
// Uploads enabled and the token right, checked before the body is read.
std::optional<Reply> uploadGate(const Service& service, const Call& call);
Reply subscriptionList(const Service& service, const Call& call);
// The subscription a code names. An unknown code and text that is no code at all are alike
// absent, and count against the client's wrong guesses.
struct Lookup {
  enum Outcome { kFound, kAbsent, kSlowed } outcome = kAbsent;
  StoredSubscription subscription;
};
Expected<Lookup> findSubscription(const Service& service, const Request& request, std::string_view code);

// ---- page.cpp: where a user turns the code into a subscription ----
Reply subscriptionPage(const Service& service, const Call& call);
using net::escapeHtml;
// `text` as a QR code, an inline SVG element; empty when it does not fit in one.
std::string qrSvg(std::string_view text);

// ---- replies ----
Reply jsonReply(std::string body);
Reply textReply(std::string body);
// 503: the database is down, stuck or busy, which a later try may find otherwise. The detail
// goes to the server's log only.
Reply storageFailure(const Endpoint& endpoint, std::string detail);

}  // namespace quarlo::server
