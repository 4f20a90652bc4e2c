#pragma once
// The database options every command takes.
#include <optional>
#include <ostream>
#include <string>

#include "net/expected.hpp"
#include "net/flags.hpp"
#include "net/os.hpp"

namespace quarlo::server {

struct DbOptions {
  std::string db;
  std::string dbEnv;
};

void addDbOptions(net::FlagSet& flags, DbOptions& o);

// The database URL the options name, checked; warns on `err` of a password given on the command
// line.
Expected<std::string> databaseUrl(const DbOptions& o, std::ostream& err);

// On SQLite a scan runs in one process, and one at a time: another would probe beside it and the
// last to store would win; an import that replaces the catalogue during a scan would be undone by
// the scan's swap. Both hold this lock, a file beside the database, where a scan writes anyway
// (the systemd unit's state directory; its /tmp is the unit's own), for the process's life; it
// fails while another holds it. Nothing to hold on PostgreSQL, whose scans are shared.
Expected<std::optional<net::FileLock>> lockSqliteScan(const std::string& url);

}  // namespace quarlo::server
