#pragma once
// The two storage backends behind openStore.
#include "server/store/store.hpp"

namespace quarlo::server {

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::size_t connections);
Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t connections,
                                                   const DatabaseLimits& limits);

}  // namespace quarlo::server
