// The embedded default backend: one SQLite file, opened in WAL mode so readers on the worker
// threads never wait for each other and an import does not stop the server answering.
#include <sqlite3.h>

#include <set>
#include <utility>

#include "server/store/backends.hpp"
#include "server/store/migrations.hpp"
#include "server/store/pool.hpp"

namespace quarlo::server {
namespace {

struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close_v2(handle); }
};

Status sqliteError(sqlite3* db, const std::string& what) { return fail("sqlite: " + what + ": " + sqlite3_errmsg(db)); }

// One prepared statement; values are only ever bound, never spliced into the text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) status_ = sqliteError(db, "prepare");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  const Status& status() const { return status_; }
  Stmt& bind(std::int64_t v) {
    if (status_ && sqlite3_bind_int64(stmt_, ++next_, v) != SQLITE_OK) status_ = sqliteError(db_, "bind");
    return *this;
  }
  Stmt& bind(const std::string& v) {
    if (status_ &&
        sqlite3_bind_text(stmt_, ++next_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      status_ = sqliteError(db_, "bind");
    return *this;
  }
  Stmt& bindBlob(const std::string& v) {
    if (status_ &&
        sqlite3_bind_blob(stmt_, ++next_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      status_ = sqliteError(db_, "bind");
    return *this;
  }
  // True while a row is available; sets err() on failure.
  bool row() {
    if (!status_) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) status_ = sqliteError(db_, "step");
    return false;
  }
  Status run() {
    while (row()) {
    }
    return status_;
  }
  // Ready to run again with new values.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    next_ = 0;
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 0;
  Status status_;
};

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return fail("sqlite: " + text);
}

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
 public:
  // Writers begin IMMEDIATE: they take the write lock at once rather than fail to upgrade later.
  explicit Transaction(sqlite3* db, const char* begin = "BEGIN IMMEDIATE") : db_(db) { status_ = exec(db, begin); }
  ~Transaction() {
    if (status_ && !done_) static_cast<void>(exec(db_, "ROLLBACK"));
  }
  const Status& status() const { return status_; }
  Status commit() {
    done_ = true;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  Status status_;
  bool done_ = false;
};

const char* const kBumpVersion = "UPDATE catalogue_version SET version = version + 1 WHERE id = 1";

Expected<std::unique_ptr<Db>> openConnection(const std::string& path) {
  auto db = std::make_unique<Db>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db->handle, flags, nullptr) != SQLITE_OK) {
    return fail("sqlite: cannot open " + path + ": " + (db->handle ? sqlite3_errmsg(db->handle) : "out of memory"));
  }
  sqlite3_extended_result_codes(db->handle, 1);
  // Writers (an import, an upload) wait for each other instead of failing at once.
  sqlite3_busy_timeout(db->handle, 10000);
  if (Status e = exec(db->handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON"); !e)
    return e.failure();
  return db;
}

Status migrate(sqlite3* db) {
  Transaction tx(db);
  if (!tx.status()) return tx.status();
  if (Status e = exec(db, "CREATE TABLE IF NOT EXISTS quarlo_schema (version INTEGER NOT NULL)"); !e) return e;
  std::int64_t version = 0;
  bool present = false;
  {
    Stmt q(db, "SELECT version FROM quarlo_schema");
    while (q.row()) version = q.integer(0), present = true;
    if (!q.status()) return q.status();
  }
  const auto migrations = sqliteMigrations();
  const auto known = static_cast<std::int64_t>(migrations.size());
  if (version > known)
    return fail("database schema version " + std::to_string(version) + " is newer than this server knows (" +
                std::to_string(known) + ")");
  for (auto v = version; v < known; ++v)
    if (Status e = exec(db, migrations[v]); !e) return e;
  Stmt set(db, present ? "UPDATE quarlo_schema SET version = ?" : "INSERT INTO quarlo_schema (version) VALUES (?)");
  if (Status e = set.bind(known).run(); !e) return e;
  return tx.commit();
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(std::string path, std::size_t connections)
      : pool_(connections, [path = std::move(path)] { return openConnection(path); }) {}

  Status init() {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    return migrate((*db)->handle);
  }

  Expected<std::int64_t> catalogueVersion() override {
    auto v = integers("SELECT version FROM catalogue_version WHERE id = 1");
    if (!v) return v.failure();
    if (v->size() != 1) return fail("sqlite: the catalogue version is missing");
    return v->front();
  }

  Expected<CatalogueRead> readCatalogue() override {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    sqlite3* h = (*db)->handle;
    // A read transaction: the three reads see one commit, whatever an import does meanwhile.
    Transaction tx(h, "BEGIN DEFERRED");
    if (!tx.status()) return tx.status().failure();
    CatalogueRead out;
    Stmt version(h, "SELECT version FROM catalogue_version WHERE id = 1");
    while (version.row()) out.version = version.integer(0);
    if (!version.status()) return version.status().failure();
    Stmt q(h,
           "SELECT uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at "
           "FROM candidates ORDER BY id");
    while (q.row()) {
      model::IpInfo c;
      c.Uuid = q.text(0);
      c.IP = q.text(1);
      c.Port = q.integer(2);
      c.SourcePort = q.integer(3);
      c.IATA = q.text(4);
      c.Tls = q.integer(5) != 0;
      c.Asn = q.integer(6);
      c.TcpDelay = q.integer(7);
      c.Speed = q.integer(8);
      c.CreatedAt = timeFromNanos(q.integer(9));
      c.UpdatedAt = timeFromNanos(q.integer(10));
      out.candidates.push_back(std::move(c));
    }
    if (!q.status()) return q.status().failure();
    Stmt locations(h, "SELECT body FROM locations WHERE id = 1");
    while (locations.row()) out.locations = locations.text(0);
    if (!locations.status()) return locations.status().failure();
    if (Status e = tx.commit(); !e) return e.failure();
    return out;
  }

  // An import by another process touches only the file: the version is looked at now and then.
  std::unique_ptr<CatalogueChanges> catalogueChanges() override { return std::make_unique<PolledChanges>(); }

  Expected<ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                          std::int64_t now) override {
    return importRows(list, replace ? 1 : 0, now);
  }

  Expected<ImportCounts> storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                   std::int64_t now) override {
    return importRows(found, std::max<std::int64_t>(dropAfter, 1), now);
  }

  // Adds or updates `list`; with `dropAfter` above 0, every other row counts one more missed
  // import and goes once it has `dropAfter` of them in a row.
  Expected<ImportCounts> importRows(const std::vector<model::IpInfo>& list, std::int64_t dropAfter, std::int64_t now) {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    sqlite3* h = (*db)->handle;
    Transaction tx(h);
    if (!tx.status()) return tx.status().failure();
    ImportCounts counts;
    Stmt up(h,
            "INSERT INTO candidates (uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (ip, port) DO UPDATE SET source_port = excluded.source_port, iata = excluded.iata, "
            "tls = excluded.tls, asn = excluded.asn, tcp_delay = excluded.tcp_delay, speed = excluded.speed, "
            "updated_at = excluded.updated_at, missed_scans = 0");
    for (const auto& c : list) {
      up.reset();
      up.bind(c.Uuid).bind(c.IP).bind(c.Port).bind(c.SourcePort).bind(c.IATA).bind(c.Tls ? 1 : 0).bind(c.Asn);
      up.bind(c.TcpDelay).bind(c.Speed).bind(now).bind(now);
      if (Status e = up.run(); !e) return describeConflict(e, c).failure();
      ++counts.stored;
    }
    if (dropAfter > 0) {
      std::set<std::pair<std::string, std::int64_t>> keep;
      for (const auto& c : list) keep.emplace(c.IP, c.Port);
      std::vector<std::int64_t> missed;
      Stmt all(h, "SELECT id, ip, port FROM candidates");
      while (all.row())
        if (!keep.count({all.text(1), all.integer(2)})) missed.push_back(all.integer(0));
      if (!all.status()) return all.status().failure();
      Stmt miss(h, "UPDATE candidates SET missed_scans = missed_scans + 1 WHERE id = ?");
      for (auto id : missed) {
        miss.reset();
        if (Status e = miss.bind(id).run(); !e) return e.failure();
      }
      if (Status e = Stmt(h, "DELETE FROM candidates WHERE missed_scans >= ?").bind(dropAfter).run(); !e)
        return e.failure();
      counts.removed = static_cast<std::size_t>(sqlite3_changes(h));
    }
    if (Status e = Stmt(h, kBumpVersion).run(); !e) return e.failure();
    if (Status e = tx.commit(); !e) return e.failure();
    return counts;
  }

  Status putLocations(const std::string& bytes, std::int64_t now) override {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    sqlite3* h = (*db)->handle;
    Transaction tx(h);
    if (!tx.status()) return tx.status();
    Stmt q(h,
           "INSERT INTO locations (id, body, updated_at) VALUES (1, ?, ?) "
           "ON CONFLICT (id) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at");
    if (Status e = q.bindBlob(bytes).bind(now).run(); !e) return e;
    // Servers keep the table in memory as a rendered reply: the version tells them it changed.
    if (Status e = Stmt(h, kBumpVersion).run(); !e) return e;
    return tx.commit();
  }

  Expected<SavedSubscription> saveSubscription(const SubscriptionUpdate& u) override {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    sqlite3* h = (*db)->handle;
    // One writer at a time (BEGIN IMMEDIATE): the counts hold until the insert.
    Transaction tx(h);
    if (!tx.status()) return tx.status().failure();
    SavedSubscription saved;
    Stmt renew(h,
               "UPDATE subscriptions SET ip = ?, nodes = ?, network = ?, updated_at = ? WHERE uploader = ? "
               "RETURNING uuid, ip, sub_link, updated_at");
    renew.bind(u.ip).bind(u.nodes).bind(u.network).bind(u.nowNanos).bind(u.uploader);
    bool got = readSubInfo(renew, saved.info);
    if (!renew.status()) return renew.status().failure();
    if (!got) {
      Stmt byNetwork(h, "SELECT count(*) FROM subscriptions WHERE network = ?");
      auto inNetwork = count(byNetwork.bind(u.network));
      if (!inNetwork) return inNetwork.failure();
      Stmt all(h, "SELECT count(*) FROM subscriptions");
      auto total = count(all);
      if (!total) return total.failure();
      const NewSubscriptionPlan plan = planNewSubscription(*inNetwork, *total, u.caps);
      if (plan.full) {
        saved.full = true;
        return saved;
      }
      if (plan.replace > 0) {
        Stmt oldest(h,
                    "DELETE FROM subscriptions WHERE uuid IN (SELECT uuid FROM subscriptions WHERE network = ? "
                    "ORDER BY updated_at, uuid LIMIT ?)");
        if (Status e = oldest.bind(u.network).bind(static_cast<std::int64_t>(plan.replace)).run(); !e)
          return e.failure();
        saved.replaced = static_cast<std::size_t>(sqlite3_changes(h));
      }
      Stmt insert(h,
                  "INSERT INTO subscriptions (uuid, uploader, network, ip, nodes, sub_link, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING uuid, ip, sub_link, updated_at");
      insert.bind(u.newUuid)
          .bind(u.uploader)
          .bind(u.network)
          .bind(u.ip)
          .bind(u.nodes)
          .bind(u.newSubLink)
          .bind(u.nowNanos);
      got = readSubInfo(insert, saved.info);
      if (!insert.status()) return insert.status().failure();
    }
    if (!got) return fail("sqlite: the subscription was not stored");
    if (Status e = tx.commit(); !e) return e.failure();
    return saved;
  }

  Expected<std::optional<StoredSubscription>> subscription(const std::string& subLink) override {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    Stmt q((*db)->handle, "SELECT ip, nodes, updated_at FROM subscriptions WHERE sub_link = ?");
    q.bind(subLink);
    std::optional<StoredSubscription> out;
    while (q.row()) out = StoredSubscription{q.text(0), q.text(1), q.integer(2)};
    if (!q.status()) return q.status().failure();
    return out;
  }

  Expected<std::size_t> expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) override {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    sqlite3* h = (*db)->handle;
    Stmt q(h,
           "DELETE FROM subscriptions WHERE uuid IN "
           "(SELECT uuid FROM subscriptions WHERE updated_at < ? LIMIT ?)");
    if (Status e = q.bind(cutoffNanos).bind(static_cast<std::int64_t>(batch)).run(); !e) return e.failure();
    return static_cast<std::size_t>(sqlite3_changes(h));
  }

 private:
  // The record a statement's RETURNING gave, if any.
  static bool readSubInfo(Stmt& q, model::SubInfo& s) {
    bool got = false;
    while (q.row()) {
      s.Uuid = q.text(0);
      s.IP = q.text(1);
      s.SubLink = q.text(2);
      s.UpdatedAt = timeFromNanos(q.integer(3));
      got = true;
    }
    return got;
  }

  // The one number a statement selects.
  static Expected<std::size_t> count(Stmt& q) {
    std::int64_t n = 0;
    while (q.row()) n = q.integer(0);
    if (!q.status()) return q.status().failure();
    return static_cast<std::size_t>(n);
  }
  Expected<std::vector<std::int64_t>> integers(const char* sql) {
    auto db = pool_.acquire();
    if (!db) return db.failure();
    Stmt q((*db)->handle, sql);
    std::vector<std::int64_t> out;
    while (q.row()) out.push_back(q.integer(0));
    if (!q.status()) return q.status().failure();
    return out;
  }

  static Status describeConflict(const Status& e, const model::IpInfo& c) {
    if (e.error().find("UNIQUE constraint failed: candidates.uuid") != std::string::npos)
      return fail("candidate " + c.IP + " port " + std::to_string(c.Port) + ": uuid " + c.Uuid +
                  " already belongs to another candidate");
    return e;
  }

  ConnectionPool<Db> pool_;
};

}  // namespace

Expected<std::unique_ptr<Store>> openSqliteStore(const std::string& path, std::size_t connections) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:"))
    return fail("sqlite: give the path of a database file (sqlite:PATH)");
  auto store = std::make_unique<SqliteStore>(path, connections);
  if (Status e = store->init(); !e) return e.failure();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace quarlo::server
