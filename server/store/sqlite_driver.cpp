// The embedded default backend: one SQLite file, opened in WAL mode so readers on the worker
// threads never wait for each other and an import does not stop the server answering.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "net/os.hpp"
#include "server/store/sqlite_driver.hpp"

namespace quarlo::server {
namespace {

Status sqliteError(sqlite3* db, const std::string& what) { return fail("sqlite: " + what + ": " + sqlite3_errmsg(db)); }

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      status_ = sqliteError(db, "prepare");
  }
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  Statement& bind(std::int64_t v) override { return check(sqlite3_bind_int64(stmt_, ++next_, v)); }
  Statement& bind(const std::string& v) override {
    return check(sqlite3_bind_text(stmt_, ++next_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Statement& bind(bool v) override { return bind(std::int64_t{v ? 1 : 0}); }
  Statement& bindBytes(const std::string& v) override {
    return check(sqlite3_bind_blob(stmt_, ++next_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  bool step() override {
    if (!status_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      changed_ = sqlite3_changes(db_);
    } else {
      failedCode_ = sqlite3_extended_errcode(db_);
      status_ = sqliteError(db_, "step");
    }
    return false;
  }
  const Status& status() const override { return status_; }
  std::int64_t integer(int col) const override { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  bool boolean(int col) const override { return integer(col) != 0; }
  std::int64_t changed() const override { return changed_; }
  bool violatesUnique(std::string_view table, std::string_view column) const override {
    // SQLite names the columns of the constraint only in its message: "UNIQUE constraint failed:
    // candidates.uuid".
    return failedCode_ == SQLITE_CONSTRAINT_UNIQUE &&
           status_.error().ends_with(": " + std::string(table) + "." + std::string(column));
  }
  void reset() override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 0;
    changed_ = 0;
  }

 private:
  Statement& check(int rc) {
    if (status_ && rc != SQLITE_OK) status_ = sqliteError(db_, "bind");
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 0;
  std::int64_t changed_ = 0;
  int failedCode_ = SQLITE_OK;
  Status status_;
};

class SqliteConnection final : public Connection {
 public:
  ~SqliteConnection() override { sqlite3_close_v2(handle_); }

  Status open(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &handle_, flags, nullptr) != SQLITE_OK)
      return fail("sqlite: cannot open " + path + ": " + (handle_ ? sqlite3_errmsg(handle_) : "out of memory"));
    sqlite3_extended_result_codes(handle_, 1);
    // Writers (an import, an upload) wait for each other instead of failing at once.
    sqlite3_busy_timeout(handle_, 10000);
    return script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON");
  }

  Dialect dialect() const override { return Dialect::Sqlite; }
  std::unique_ptr<Statement> prepare(std::string_view sql) override {
    return std::make_unique<SqliteStatement>(handle_, sql);
  }
  Status script(const std::string& sql) override {
    char* message = nullptr;
    if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message != nullptr ? message : sqlite3_errmsg(handle_);
    sqlite3_free(message);
    return fail("sqlite: " + text);
  }
  // A writer begins IMMEDIATE: it takes the database's one write lock at once.
  Status begin(Access access) override {
    return script(access == Access::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  }
  // The write lock a writing transaction holds already keeps every other writer out.
  Status take(Lock) override { return {}; }
  // Other instances look at the version now and then: nothing to tell them.
  Status announceCatalogueChange() override { return {}; }
  Status announceNewSubscription(const std::string&) override { return {}; }
  // A file does not go away between statements.
  bool healthy() const override { return true; }

 private:
  sqlite3* handle_ = nullptr;
};

class SqliteDriver final : public Driver {
 public:
  explicit SqliteDriver(std::string path) : path_(std::move(path)) {}
  Expected<std::unique_ptr<Connection>> connect() override {
    auto c = std::make_unique<SqliteConnection>();
    if (Status e = c->open(path_); !e) return e.failure();
    return std::unique_ptr<Connection>(std::move(c));
  }
  // An import by another process touches only the file: the version is looked at now and then.
  std::unique_ptr<CatalogueChanges> catalogueChanges() override { return std::make_unique<PolledChanges>(); }

 private:
  const std::string path_;
};

}  // namespace

std::unique_ptr<Driver> sqliteDriver(const std::string& path) { return std::make_unique<SqliteDriver>(path); }

Status keepDatabaseFilesPrivate(const std::string& path) {
  const auto failed = [](const std::string& file, int error) {
    return fail("sqlite: cannot make " + file + " private: " + net::errnoText(error));
  };
  // Created here rather than by SQLite, which would create it with the umask's mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("sqlite: cannot open " + path + ": " + net::errnoText(errno));
  auto kept = net::keepPrivate(fd);
  ::close(fd);
  if (!kept) return failed(path, kept.error());
  for (const char* suffix : {"-wal", "-shm"})
    if (auto other = net::keepPrivate(path + suffix); !other) return failed(path + suffix, other.error());
  return {};
}

}  // namespace quarlo::server
