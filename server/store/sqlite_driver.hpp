#pragma once
// The SQLite driver: one database file, every connection of the pool opened on it.
#include <memory>
#include <string>

#include "server/store/driver.hpp"

namespace quarlo::server {

std::unique_ptr<Driver> sqliteDriver(const std::string& path);

}  // namespace quarlo::server
