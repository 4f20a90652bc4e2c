#pragma once
// Scans shared by several processes through one PostgreSQL database.
#include <memory>

#include "server/store/sql_store.hpp"

namespace quarlo::server {

// Only for a store whose driver sharesScans().
std::unique_ptr<SharedScans> sharedScansOf(SqlStore& store);

}  // namespace quarlo::server
