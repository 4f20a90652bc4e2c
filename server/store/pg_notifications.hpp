#pragma once
// Changes as PostgreSQL announces them on `channel`, on a connection of its own; `news`, when
// set, hears each notice's payload (a new subscription's code) and whether it is listening.
#include <memory>
#include <string>

#include "server/store/store.hpp"

namespace quarlo::server {

std::unique_ptr<CatalogueChanges> notifiedChanges(std::string url, DatabaseLimits limits, std::string channel,
                                                  SubscriptionNews news);

}  // namespace quarlo::server
