#pragma once
// The database options every command takes.
#include <ostream>
#include <string>

#include "net/expected.hpp"
#include "net/flags.hpp"

namespace quarlo::server {

struct DbOptions {
  std::string db;
  std::string dbEnv;
};

void addDbOptions(net::FlagSet& flags, DbOptions& o);

// The database URL the options name, checked; warns on `err` of a password given on the command
// line.
Expected<std::string> databaseUrl(const DbOptions& o, std::ostream& err);

}  // namespace quarlo::server
