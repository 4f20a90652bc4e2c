#pragma once
// The handlers of the endpoint table, one per endpoint, and what they share.
#include <string>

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
Reply subscriptionList(const Service& service, const Call& call);

// ---- replies ----
Reply jsonReply(std::string body);
Reply textReply(std::string body);
// 503: the database is down, stuck or busy, which a later try may find otherwise. The detail
// goes to the server's log only.
Reply storageFailure(const Endpoint& endpoint, std::string detail);

}  // namespace quarlo::server
