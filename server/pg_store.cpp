// The shared backend: PostgreSQL through libpq, for several server instances behind one SRV
// record. Values always travel as query parameters, never inside the SQL text.
#include <libpq-fe.h>

#include <charconv>
#include <set>
#include <utility>

#include "server/backends.hpp"
#include "server/pool.hpp"

namespace quarlo::server {
namespace {

struct Conn {
  PGconn* handle = nullptr;
  ~Conn() { PQfinish(handle); }
};

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A query parameter: text by default, raw bytes when `binary`.
struct Param {
  std::string value;
  bool binary = false;
  Param(std::string v, bool b = false) : value(std::move(v)), binary(b) {}
  Param(const char* v) : value(v) {}
  Param(std::int64_t v) : value(std::to_string(v)) {}
  Param(bool v) : value(v ? "t" : "f") {}
};

// One statement run with its parameters; the result and any failure stay readable afterwards.
class Query {
 public:
  // `prepared` names a statement prepared on this connection; otherwise `sql` is sent.
  Query(PGconn* c, const std::string& sql, const std::vector<Param>& params, int resultFormat = 0,
        bool prepared = false) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    const int n = static_cast<int>(params.size());
    r_ = prepared
             ? PQexecPrepared(c, sql.c_str(), n, values.data(), lengths.data(), formats.data(), resultFormat)
             : PQexecParams(c, sql.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(), resultFormat);
    const auto status = r_ != nullptr ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string text = trimmed(r_ != nullptr ? PQresultErrorMessage(r_) : nullptr);
      if (text.empty()) text = trimmed(PQerrorMessage(c));
      err_ = fail("postgresql: " + text);
    }
  }
  ~Query() { PQclear(r_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const Err& err() const { return err_; }
  std::string sqlstate() const { return trimmed(PQresultErrorField(r_, PG_DIAG_SQLSTATE)); }
  std::string constraint() const { return trimmed(PQresultErrorField(r_, PG_DIAG_CONSTRAINT_NAME)); }
  int rows() const { return err_ ? 0 : PQntuples(r_); }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t integer(int row, int col) const {
    std::int64_t v = 0;
    const char* p = PQgetvalue(r_, row, col);
    std::from_chars(p, p + PQgetlength(r_, row, col), v);
    return v;
  }
  bool boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }

 private:
  PGresult* r_ = nullptr;
  Err err_;
};

Err exec(PGconn* c, const std::string& sql) { return Query(c, sql, {}).err(); }

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
 public:
  explicit Transaction(PGconn* c) : c_(c) { err_ = exec(c, "BEGIN"); }
  ~Transaction() {
    if (!err_ && !done_) exec(c_, "ROLLBACK");
  }
  const Err& err() const { return err_; }
  Err commit() {
    done_ = true;
    return exec(c_, "COMMIT");
  }

 private:
  PGconn* c_;
  Err err_;
  bool done_ = false;
};

// Each entry moves the schema one version forward; entries are never edited once released.
const char* const kMigrations[] = {
    R"(CREATE TABLE candidates (
         id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         uuid TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         port BIGINT NOT NULL,
         source_port BIGINT NOT NULL,
         iata TEXT NOT NULL,
         tls BOOLEAN NOT NULL,
         asn BIGINT NOT NULL,
         tcp_delay BIGINT NOT NULL,
         speed BIGINT NOT NULL,
         created_at BIGINT NOT NULL,
         updated_at BIGINT NOT NULL,
         UNIQUE (ip, port));
       CREATE INDEX candidates_asn ON candidates (asn);
       CREATE INDEX candidates_port ON candidates (port);
       CREATE INDEX candidates_iata ON candidates (iata);
       CREATE TABLE locations (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         body BYTEA NOT NULL,
         updated_at BIGINT NOT NULL);
       CREATE TABLE subscriptions (
         uuid TEXT PRIMARY KEY,
         owner TEXT NOT NULL UNIQUE,
         ip TEXT NOT NULL,
         sub_link VARCHAR(256) NOT NULL UNIQUE,
         updated_at BIGINT NOT NULL);)",
    R"(CREATE TABLE catalogue_version (
         id INTEGER PRIMARY KEY CHECK (id = 1),
         version BIGINT NOT NULL);
       INSERT INTO catalogue_version (id, version) VALUES (1, 0);)",
    // Subscriptions are keyed by the uploader's address. Records from when one record served
    // every client of a build keep their code and list; the prefix keeps any address from
    // renewing them.
    R"(ALTER TABLE subscriptions RENAME COLUMN owner TO uploader;
       UPDATE subscriptions SET uploader = 'token:' || uploader;)",
};

// Any fixed number: it only has to be the same in every instance that shares the database.
constexpr std::int64_t kMigrationLock = 0x71756172;

void ignoreNotice(void*, const char*) {}

Outcome<std::unique_ptr<Conn>> openConnection(const std::string& url) {
  // The URL comes last so that its own settings win over these defaults.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "quarlo-server", url.c_str(), nullptr};
  auto conn = std::make_unique<Conn>();
  conn->handle = PQconnectdbParams(keys, values, 1);
  if (conn->handle == nullptr) return {nullptr, fail("postgresql: out of memory")};
  if (PQstatus(conn->handle) != CONNECTION_OK)
    return {nullptr, fail("postgresql: cannot connect: " + trimmed(PQerrorMessage(conn->handle)))};
  // Notices ("relation already exists, skipping") would otherwise go to standard error.
  PQsetNoticeProcessor(conn->handle, ignoreNotice, nullptr);
  return {std::move(conn), std::nullopt};
}

Err migrate(PGconn* c) {
  Transaction tx(c);
  if (tx.err()) return tx.err();
  // Instances that start together take turns; the second finds the work done.
  if (Err e = Query(c, "SELECT pg_advisory_xact_lock($1)", {kMigrationLock}).err()) return e;
  if (Err e = exec(c, "CREATE TABLE IF NOT EXISTS quarlo_schema (version INTEGER NOT NULL)")) return e;
  Query q(c, "SELECT version FROM quarlo_schema", {});
  if (q.err()) return q.err();
  const bool present = q.rows() > 0;
  const std::int64_t version = present ? q.integer(0, 0) : 0;
  const auto known = static_cast<std::int64_t>(std::size(kMigrations));
  if (version > known)
    return fail("database schema version " + std::to_string(version) + " is newer than this server knows (" +
                std::to_string(known) + ")");
  for (auto v = version; v < known; ++v) {
    PGresult* r = PQexec(c, kMigrations[v]);  // several statements: only the simple protocol runs them
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string text = trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(c));
    PQclear(r);
    if (!ok) return fail("postgresql: migration " + std::to_string(v + 1) + ": " + text);
  }
  const char* set =
      present ? "UPDATE quarlo_schema SET version = $1" : "INSERT INTO quarlo_schema (version) VALUES ($1)";
  if (Err e = Query(c, set, {known}).err()) return e;
  return tx.commit();
}

const char* const kImportSql =
    "INSERT INTO candidates (uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10) "
    "ON CONFLICT (ip, port) DO UPDATE SET source_port = excluded.source_port, iata = excluded.iata, "
    "tls = excluded.tls, asn = excluded.asn, tcp_delay = excluded.tcp_delay, speed = excluded.speed, "
    "updated_at = excluded.updated_at";

class PgStore final : public Store {
 public:
  PgStore(std::string url, std::size_t connections)
      : pool_(connections, [url = std::move(url)] { return openConnection(url); }) {}

  Err init() {
    auto c = pool_.acquire();
    if (c.err) return c.err;
    return keepIfHealthy(c.value, migrate(c.value->handle));
  }

  Outcome<std::int64_t> catalogueVersion() override {
    auto v = integers("SELECT version FROM catalogue_version WHERE id = 1");
    if (v.err || v.value.size() != 1) return {0, v.err ? v.err : fail("postgresql: the catalogue version is missing")};
    return {v.value[0], std::nullopt};
  }

  Outcome<std::vector<std::int64_t>> asns() override {
    return integers("SELECT DISTINCT asn FROM candidates ORDER BY asn");
  }
  Outcome<std::vector<std::int64_t>> ports() override {
    return integers("SELECT DISTINCT port FROM candidates ORDER BY port");
  }

  Outcome<std::vector<std::string>> iatas() override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    // COLLATE "C": byte order, the same whatever locale the database was created with.
    Query q(c.value->handle, "SELECT DISTINCT iata COLLATE \"C\" AS code FROM candidates ORDER BY code", {});
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    std::vector<std::string> out;
    for (int i = 0; i < q.rows(); ++i) out.push_back(q.text(i, 0));
    return {std::move(out), std::nullopt};
  }

  Outcome<std::vector<model::IpInfo>> candidates(const CandidateFilter& f) override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    // Only the open columns are left out of the condition, so each filter can use its index.
    std::string sql =
        "SELECT uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at "
        "FROM candidates WHERE TRUE";
    std::vector<Param> params;
    if (f.asn != 0) params.emplace_back(f.asn), sql += " AND asn = $" + std::to_string(params.size());
    if (f.port != 0) params.emplace_back(f.port), sql += " AND port = $" + std::to_string(params.size());
    if (f.iata != "0") params.emplace_back(f.iata), sql += " AND iata = $" + std::to_string(params.size());
    sql += " ORDER BY id";
    Query q(c.value->handle, sql, params);
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    std::vector<model::IpInfo> out;
    out.reserve(static_cast<std::size_t>(q.rows()));
    for (int i = 0; i < q.rows(); ++i) {
      model::IpInfo x;
      x.Uuid = q.text(i, 0);
      x.IP = q.text(i, 1);
      x.Port = q.integer(i, 2);
      x.SourcePort = q.integer(i, 3);
      x.IATA = q.text(i, 4);
      x.Tls = q.boolean(i, 5);
      x.Asn = q.integer(i, 6);
      x.TcpDelay = q.integer(i, 7);
      x.Speed = q.integer(i, 8);
      x.CreatedAt = timeFromNanos(q.integer(i, 9));
      x.UpdatedAt = timeFromNanos(q.integer(i, 10));
      out.push_back(std::move(x));
    }
    return {std::move(out), std::nullopt};
  }

  Outcome<ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                         std::int64_t now) override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    PGconn* h = c.value->handle;
    auto result = importOn(h, list, replace, now);
    if (result.err) result.err = keepIfHealthy(c.value, result.err);
    return result;
  }

  Outcome<std::optional<std::string>> locations() override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    Query q(c.value->handle, "SELECT body FROM locations WHERE id = 1", {}, /*binary result*/ 1);
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    std::optional<std::string> out;
    if (q.rows() > 0) out = q.text(0, 0);
    return {std::move(out), std::nullopt};
  }

  Err putLocations(const std::string& bytes, std::int64_t now) override {
    auto c = pool_.acquire();
    if (c.err) return c.err;
    Query q(c.value->handle,
            "INSERT INTO locations (id, body, updated_at) VALUES (1, $1, $2) "
            "ON CONFLICT (id) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at",
            {Param(bytes, /*binary*/ true), now});
    return keepIfHealthy(c.value, q.err());
  }

  Outcome<Subscription> saveSubscription(const SubscriptionUpdate& u) override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    Query q(c.value->handle,
            "INSERT INTO subscriptions (uuid, uploader, ip, sub_link, updated_at) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (uploader) DO UPDATE SET ip = excluded.ip, updated_at = excluded.updated_at "
            "RETURNING uuid, ip, sub_link, updated_at",
            {u.newUuid, u.uploader, u.ip, u.newSubLink, u.nowNanos});
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    if (q.rows() != 1) return {{}, fail("postgresql: the subscription was not stored")};
    return {Subscription{q.text(0, 0), q.text(0, 1), q.text(0, 2), timeFromNanos(q.integer(0, 3))}, std::nullopt};
  }

  Outcome<std::optional<std::string>> subscriptionList(const std::string& subLink) override {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    Query q(c.value->handle, "SELECT ip FROM subscriptions WHERE sub_link = $1", {subLink});
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    std::optional<std::string> out;
    if (q.rows() > 0) out = q.text(0, 0);
    return {std::move(out), std::nullopt};
  }

 private:
  using Lease = ConnectionPool<Conn>::Lease;

  // A connection that broke (server restart, network) is dropped; the next lease reconnects.
  static Err keepIfHealthy(Lease& c, Err e) {
    if (e && PQstatus(c->handle) != CONNECTION_OK) c.discard();
    return e;
  }

  Outcome<std::vector<std::int64_t>> integers(const char* sql) {
    auto c = pool_.acquire();
    if (c.err) return {{}, c.err};
    Query q(c.value->handle, sql, {});
    if (q.err()) return {{}, keepIfHealthy(c.value, q.err())};
    std::vector<std::int64_t> out;
    for (int i = 0; i < q.rows(); ++i) out.push_back(q.integer(i, 0));
    return {std::move(out), std::nullopt};
  }

  static Outcome<ImportCounts> importOn(PGconn* h, const std::vector<model::IpInfo>& list, bool replace,
                                        std::int64_t now) {
    Transaction tx(h);
    if (tx.err()) return {{}, tx.err()};
    // The unnamed statement: prepared once per import, replaced by the next import.
    PGresult* prepared = PQprepare(h, "", kImportSql, 0, nullptr);
    const bool ok = prepared != nullptr && PQresultStatus(prepared) == PGRES_COMMAND_OK;
    std::string why = trimmed(prepared != nullptr ? PQresultErrorMessage(prepared) : PQerrorMessage(h));
    PQclear(prepared);
    if (!ok) return {{}, fail("postgresql: " + why)};
    ImportCounts counts;
    for (const auto& x : list) {
      Query q(h, "", {x.Uuid, x.IP, x.Port, x.SourcePort, x.IATA, x.Tls, x.Asn, x.TcpDelay, x.Speed, now}, 0,
              /*prepared*/ true);
      if (q.err()) {
        if (q.sqlstate() == "23505" && q.constraint() == "candidates_uuid_key")
          return {{},
                  fail("candidate " + x.IP + " port " + std::to_string(x.Port) + ": uuid " + x.Uuid +
                       " already belongs to another candidate")};
        return {{}, q.err()};
      }
      ++counts.stored;
    }
    if (replace) {
      std::set<std::pair<std::string, std::int64_t>> keep;
      for (const auto& x : list) keep.emplace(x.IP, x.Port);
      Query all(h, "SELECT id, ip, port FROM candidates", {});
      if (all.err()) return {{}, all.err()};
      for (int i = 0; i < all.rows(); ++i) {
        if (keep.count({all.text(i, 1), all.integer(i, 2)})) continue;
        if (Err e = Query(h, "DELETE FROM candidates WHERE id = $1", {all.integer(i, 0)}).err()) return {{}, e};
        ++counts.removed;
      }
    }
    if (Err e = exec(h, "UPDATE catalogue_version SET version = version + 1 WHERE id = 1")) return {{}, e};
    if (Err e = tx.commit()) return {{}, e};
    return {counts, std::nullopt};
  }

  ConnectionPool<Conn> pool_;
};

}  // namespace

Outcome<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t connections) {
  auto store = std::make_unique<PgStore>(url, connections);
  if (Err e = store->init()) return {nullptr, e};
  return {std::move(store), std::nullopt};
}

}  // namespace quarlo::server
