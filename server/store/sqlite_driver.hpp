#pragma once
// The SQLite driver: one database file, every connection of the pool opened on it.
#include <memory>
#include <string>

#include "server/store/driver.hpp"

namespace quarlo::server {

std::unique_ptr<Driver> sqliteDriver(const std::string& path);

// The database holds subscription codes and uploaders' addresses: its file, created when
// missing, and its -wal and -shm files are made readable by their owner alone (0600), whatever
// the umask. SQLite gives the -wal and -shm files it creates later the database file's mode.
Status keepDatabaseFilesPrivate(const std::string& path);

}  // namespace quarlo::server
