#pragma once
// Catalogue changes as PostgreSQL announces them, on a connection of its own.
#include <memory>
#include <string>

#include "server/store/store.hpp"

namespace quarlo::server {

std::unique_ptr<CatalogueChanges> notifiedChanges(std::string url, DatabaseLimits limits);

}  // namespace quarlo::server
