#include "server/commands/database_options.hpp"

#include <cstdlib>
#include <filesystem>

#include "server/store/store.hpp"

namespace quarlo::server {

namespace {

constexpr const char* kDefaultDb = "sqlite:quarlo.db";

}  // namespace

void addDbOptions(net::FlagSet& flags, DbOptions& o) {
  flags.addString("db", &o.db, kDefaultDb, "database: sqlite:PATH or a postgresql:// connection URL");
  flags.addString("db-env", &o.dbEnv, "",
                  "read the database URL from this environment variable (keeps a password off the command line)");
}

Expected<std::string> databaseUrl(const DbOptions& o, std::ostream& err) {
  if (!o.dbEnv.empty()) {
    const char* v = std::getenv(o.dbEnv.c_str());
    if (v == nullptr || *v == '\0') return fail("environment variable " + o.dbEnv + " is not set");
    if (Status e = checkDatabaseUrl(v); !e) return e.failure();
    return std::string(v);
  }
  if (Status e = checkDatabaseUrl(o.db); !e) return e.failure();
  if (redactDatabaseUrl(o.db) != o.db)
    err << "warning: the database password is visible to every user of this machine on the command line; "
           "pass the URL through -db-env instead\n";
  return o.db;
}

Expected<std::optional<net::FileLock>> lockSqliteScan(const std::string& url) {
  const auto path = sqlitePath(url);
  if (!path) return std::optional<net::FileLock>{};
  std::error_code ec;
  // One lock for the file however the path names it.
  auto canonical = std::filesystem::weakly_canonical(*path, ec);
  const std::string lockPath = (ec ? *path : canonical.string()) + "-scan.lock";
  auto lock = net::FileLock::tryLock(lockPath);
  if (!lock) return fail(std::string(lock.error().step) + " " + lockPath + ": " + net::errnoText(lock.error().error));
  if (!*lock) return fail("a scan of " + *path + " is running already: wait until it ends");
  return std::move(lock.value());
}

}  // namespace quarlo::server
