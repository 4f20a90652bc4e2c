// The shared backend: PostgreSQL through libpq, for several server instances behind one SRV
// record. Values always travel as query parameters, never inside the SQL text.
#include <libpq-fe.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "server/store/backends.hpp"
#include "server/store/migrations.hpp"
#include "server/store/pool.hpp"

namespace quarlo::server {
namespace {

struct Conn {
  PGconn* handle = nullptr;
  // The longest to wait for any answer. The server's statement timeout ends a slow statement,
  // but a database that is stopped or cut off cannot send even that.
  std::chrono::milliseconds answerLimit{0};
  bool abandoned = false;  // an answer never came: the protocol state is unknown, never reuse it
  ~Conn() { PQfinish(handle); }
};

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Waits until the connection's socket is ready for `events` or the deadline passes.
bool waitSocket(PGconn* c, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{PQsocket(c), events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let libpq meet and report the failure
  }
}

// Sends what `send` queued and collects the answer, within the connection's answer limit. The
// connection is non-blocking, so neither a full send buffer nor a silent server can hold the
// thread past it. Of several results (several statements) the first failure or the last is kept.
PGresult* exchange(Conn& conn, const std::function<int(PGconn*)>& send, std::string& failure) {
  PGconn* c = conn.handle;
  if (conn.abandoned) {
    failure = "the connection was abandoned";
    return nullptr;
  }
  if (send(c) != 1) {
    failure = trimmed(PQerrorMessage(c));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + conn.answerLimit;
  auto timedOut = [&] {
    conn.abandoned = true;
    failure = "no answer from the database within " + std::to_string(conn.answerLimit.count()) + " ms";
    return nullptr;
  };
  for (int flushed; (flushed = PQflush(c)) != 0;) {
    if (flushed < 0) {
      failure = trimmed(PQerrorMessage(c));
      return nullptr;
    }
    if (!waitSocket(c, POLLOUT | POLLIN, deadline)) return timedOut();
    if (PQconsumeInput(c) == 0) break;  // broken: PQgetResult tells how
  }
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(c)) {
      if (!waitSocket(c, POLLIN, deadline)) {
        PQclear(kept);
        return timedOut();
      }
      if (PQconsumeInput(c) == 0) break;
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) return kept;
    const auto keptStatus = kept != nullptr ? PQresultStatus(kept) : PGRES_COMMAND_OK;
    if (keptStatus == PGRES_FATAL_ERROR || keptStatus == PGRES_BAD_RESPONSE) {
      PQclear(r);
    } else {
      PQclear(kept);
      kept = r;
    }
    if (PQstatus(c) == CONNECTION_BAD) return kept;
  }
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
  Query(Conn& conn, const std::string& sql, const std::vector<Param>& params, int resultFormat = 0,
        bool prepared = false) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      values.push_back(p.value.c_str());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
    const int n = static_cast<int>(params.size());
    std::string failure;
    r_ = exchange(
        conn,
        [&](PGconn* c) {
          return prepared ? PQsendQueryPrepared(c, sql.c_str(), n, values.data(), lengths.data(), formats.data(),
                                                resultFormat)
                          : PQsendQueryParams(c, sql.c_str(), n, nullptr, values.data(), lengths.data(), formats.data(),
                                              resultFormat);
        },
        failure);
    setError(conn, failure);
  }
  // Several statements in one text, without parameters (only the simple protocol runs them).
  Query(Conn& conn, const char* script) {
    std::string failure;
    r_ = exchange(
        conn, [&](PGconn* c) { return PQsendQuery(c, script); }, failure);
    setError(conn, failure);
  }
  ~Query() { PQclear(r_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const Status& status() const { return status_; }
  std::string sqlstate() const { return trimmed(PQresultErrorField(r_, PG_DIAG_SQLSTATE)); }
  std::string constraint() const { return trimmed(PQresultErrorField(r_, PG_DIAG_CONSTRAINT_NAME)); }
  int rows() const { return !status_ ? 0 : PQntuples(r_); }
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
  void setError(Conn& conn, const std::string& failure) {
    const auto status = r_ != nullptr ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return;
    std::string text = failure;
    if (text.empty() && r_ != nullptr) text = trimmed(PQresultErrorMessage(r_));
    if (text.empty()) text = trimmed(PQerrorMessage(conn.handle));
    status_ = fail("postgresql: " + text);
  }

  PGresult* r_ = nullptr;
  Status status_;
};

Status exec(Conn& c, const std::string& sql) { return Query(c, sql, {}).status(); }

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
 public:
  explicit Transaction(Conn& c) : c_(c) { status_ = exec(c, "BEGIN"); }
  ~Transaction() {
    if (status_ && !done_) static_cast<void>(exec(c_, "ROLLBACK"));
  }
  const Status& status() const { return status_; }
  Status commit() {
    done_ = true;
    return exec(c_, "COMMIT");
  }

 private:
  Conn& c_;
  Status status_;
  bool done_ = false;
};

// Any fixed numbers: they only have to be the same in every instance that shares the database.
constexpr std::int64_t kMigrationLock = 0x71756172;
constexpr std::int64_t kNewSubscriptionLock = 0x71756173;

// Seconds a new connection may take, login included, unless the URL says otherwise.
constexpr const char* kConnectTimeoutSeconds = "5";

void ignoreNotice(void*, const char*) {}

// The URL's own "options" (or PGOPTIONS when it has none), to which the statement timeout is
// added rather than replacing them.
std::string urlOptions(const std::string& url) {
  std::string options;
  char* error = nullptr;
  if (PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error)) {
    for (auto* o = parsed; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) options = o->val;
    PQconninfoFree(parsed);
  }
  PQfreemem(error);  // a bad URL is reported by the connect itself
  if (options.empty())
    if (const char* env = std::getenv("PGOPTIONS")) options = env;
  return options;
}

Expected<std::unique_ptr<Conn>> openConnection(const std::string& url, const DatabaseLimits& limits) {
  // Defaults come before the URL (expanded from "dbname"), so its own parameters win: a connect
  // to a server that does not answer ends after connect_timeout; keepalives and
  // tcp_user_timeout notice within about a minute a peer that vanished or a network that drops
  // everything, instead of the kernel's hours. "options" comes after: it holds the URL's own.
  std::string options = urlOptions(url);
  if (options.find("statement_timeout") == std::string::npos)
    options += " -c statement_timeout=" + std::to_string(limits.statementTimeout.count());
  const char* keys[] = {"connect_timeout",  "keepalives",
                        "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout",
                        "application_name", "dbname",
                        "options",          nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "1",    "30", "10", "3", "60000", "quarlo-server", url.c_str(),
                          options.c_str(),        nullptr};
  auto conn = std::make_unique<Conn>();
  conn->handle = PQconnectdbParams(keys, values, 1);
  if (conn->handle == nullptr) return fail("postgresql: out of memory");
  if (PQstatus(conn->handle) != CONNECTION_OK)
    return fail("postgresql: cannot connect: " + trimmed(PQerrorMessage(conn->handle)));
  // Notices ("relation already exists, skipping") would otherwise go to standard error.
  PQsetNoticeProcessor(conn->handle, ignoreNotice, nullptr);
  if (PQsetnonblocking(conn->handle, 1) != 0) return fail("postgresql: " + trimmed(PQerrorMessage(conn->handle)));
  // Wait for answers as long as the statement timeout in force (the URL may have set its own),
  // and a margin for the server to say that it ran out.
  conn->answerLimit = limits.statementTimeout + limits.answerMargin;
  Query timeout(*conn, "SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'", {});
  if (!timeout.status()) return timeout.status().failure();
  if (timeout.rows() == 1 && timeout.integer(0, 0) > 0)
    conn->answerLimit = std::chrono::milliseconds(timeout.integer(0, 0)) + limits.answerMargin;
  return conn;
}

Status migrate(Conn& c) {
  Transaction tx(c);
  if (!tx.status()) return tx.status();
  // Instances that start together take turns; the second finds the work done.
  if (Status e = Query(c, "SELECT pg_advisory_xact_lock($1)", {kMigrationLock}).status(); !e) return e;
  if (Status e = exec(c, "CREATE TABLE IF NOT EXISTS quarlo_schema (version INTEGER NOT NULL)"); !e) return e;
  Query q(c, "SELECT version FROM quarlo_schema", {});
  if (!q.status()) return q.status();
  const bool present = q.rows() > 0;
  const std::int64_t version = present ? q.integer(0, 0) : 0;
  const auto migrations = postgresMigrations();
  const auto known = static_cast<std::int64_t>(migrations.size());
  if (version > known)
    return fail("database schema version " + std::to_string(version) + " is newer than this server knows (" +
                std::to_string(known) + ")");
  for (auto v = version; v < known; ++v) {
    if (Status e = Query(c, migrations[v]).status(); !e)
      return fail("migration " + std::to_string(v + 1) + ": " + e.error());
  }
  const char* set =
      present ? "UPDATE quarlo_schema SET version = $1" : "INSERT INTO quarlo_schema (version) VALUES ($1)";
  if (Status e = Query(c, set, {known}).status(); !e) return e;
  return tx.commit();
}

// The channel on which instances learn that the catalogue changed.
constexpr const char* kCatalogueChannel = "quarlo_catalogue";

// Moves the catalogue version and tells every listening instance, once the transaction commits.
// Two statements: run as a script.
const std::string kBumpVersion =
    std::string("UPDATE catalogue_version SET version = version + 1 WHERE id = 1; NOTIFY ") + kCatalogueChannel;

// Catalogue changes as PostgreSQL announces them: a connection of its own that listens on the
// channel, reopened when it breaks. An eventfd ends a wait from another thread.
class NotifiedChanges final : public CatalogueChanges {
 public:
  NotifiedChanges(std::string url, DatabaseLimits limits)
      : url_(std::move(url)), limits_(limits), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NotifiedChanges() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void wait(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (interrupted_) return;
    if (!conn_) {
      // Whatever was announced before the listening began is missed: the caller looks at the
      // version now. A database that is away is tried again after this wait, not in a tight loop.
      if (!listen()) sleepUntil(deadline);
      return;
    }
    pollfd p[2] = {{PQsocket(conn_->handle), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || interrupted_) return;
      const int rc = ::poll(p, 2, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || (p[1].revents & POLLIN) != 0) return;
      if (PQconsumeInput(conn_->handle) == 0) {
        conn_.reset();  // broken: reopened on the next wait; the caller checks the version now
        return;
      }
      bool told = false;
      while (PGnotify* n = PQnotifies(conn_->handle)) {
        PQfreemem(n);
        told = true;
      }
      if (told) return;
    }
  }

  // Only in case a notification was lost, which a broken connection already wakes for.
  std::chrono::milliseconds lookEvery() const override { return std::chrono::seconds(30); }

  void interrupt() override {
    interrupted_ = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_, &one, sizeof one));
  }

 private:
  bool listen() {
    auto opened = openConnection(url_, limits_);
    if (!opened) return false;
    if (!exec(**opened, std::string("LISTEN ") + kCatalogueChannel)) return false;
    conn_ = std::move(*opened);
    return true;
  }
  void sleepUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || interrupted_) return;
    pollfd p{wake_, POLLIN, 0};
    static_cast<void>(::poll(&p, 1, static_cast<int>(left)));
  }

  const std::string url_;
  const DatabaseLimits limits_;
  const int wake_;
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<Conn> conn_;
};

const char* const kImportSql =
    "INSERT INTO candidates (uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10) "
    "ON CONFLICT (ip, port) DO UPDATE SET source_port = excluded.source_port, iata = excluded.iata, "
    "tls = excluded.tls, asn = excluded.asn, tcp_delay = excluded.tcp_delay, speed = excluded.speed, "
    "updated_at = excluded.updated_at, missed_scans = 0";

class PgSharedScans;

class PgStore final : public Store {
 public:
  PgStore(std::string url, std::size_t connections, DatabaseLimits limits)
      : url_(std::move(url)),
        limits_(limits),
        pool_(connections, [url = url_, limits] { return openConnection(url, limits); }) {}

  Status init() {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    return keepIfHealthy(*c, migrate(**c));
  }

  Expected<std::int64_t> catalogueVersion() override {
    auto v = integers("SELECT version FROM catalogue_version WHERE id = 1");
    if (!v) return v.failure();
    if (v->size() != 1) return fail("postgresql: the catalogue version is missing");
    return v->front();
  }

  Expected<CatalogueRead> readCatalogue() override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    auto read = readCatalogueOn(**c);
    if (!read) return keepIfHealthy(*c, read.failure()).failure();
    return read;
  }

  std::unique_ptr<SharedScans> sharedScans() override;

  std::unique_ptr<CatalogueChanges> catalogueChanges() override {
    return std::make_unique<NotifiedChanges>(url_, limits_);
  }

  Expected<ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                          std::int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    Conn& h = **c;
    auto result = importOn(h, list, replace ? 1 : 0, now);
    if (!result) return keepIfHealthy(*c, result.failure()).failure();
    return result;
  }

  Expected<ImportCounts> storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                   std::int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    auto result = importOn(**c, found, std::max<std::int64_t>(dropAfter, 1), now);
    if (!result) return keepIfHealthy(*c, result.failure()).failure();
    return result;
  }

  Status putLocations(const std::string& bytes, std::int64_t now) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    return keepIfHealthy(*c, putLocationsOn(**c, bytes, now));
  }

  Expected<SavedSubscription> saveSubscription(const SubscriptionUpdate& u) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    auto saved = saveOn(**c, u);
    if (!saved) return keepIfHealthy(*c, saved.failure()).failure();
    return saved;
  }

  Expected<std::optional<StoredSubscription>> subscription(const std::string& subLink) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    Query q(**c, "SELECT ip, nodes, updated_at FROM subscriptions WHERE sub_link = $1", {subLink});
    if (!q.status()) return keepIfHealthy(*c, q.status()).failure();
    std::optional<StoredSubscription> out;
    if (q.rows() > 0) out = StoredSubscription{q.text(0, 0), q.text(0, 1), q.integer(0, 2)};
    return out;
  }

  Expected<std::size_t> expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) override {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    Query q(**c,
            "DELETE FROM subscriptions WHERE uuid IN "
            "(SELECT uuid FROM subscriptions WHERE updated_at < $1 LIMIT $2) RETURNING 1",
            {cutoffNanos, static_cast<std::int64_t>(batch)});
    if (!q.status()) return keepIfHealthy(*c, q.status()).failure();
    return static_cast<std::size_t>(q.rows());
  }

 private:
  friend class PgSharedScans;
  using Lease = ConnectionPool<Conn>::Lease;

  // A connection that broke (server restart, network) or that stopped answering is dropped;
  // the next lease reconnects.
  static Status keepIfHealthy(Lease& c, Status e) {
    if (!e && (c->abandoned || PQstatus(c->handle) != CONNECTION_OK)) c.discard();
    return e;
  }

  Expected<std::vector<std::int64_t>> integers(const char* sql) {
    auto c = pool_.acquire();
    if (!c) return c.failure();
    Query q(**c, sql, {});
    if (!q.status()) return keepIfHealthy(*c, q.status()).failure();
    std::vector<std::int64_t> out;
    for (int i = 0; i < q.rows(); ++i) out.push_back(q.integer(i, 0));
    return out;
  }

  static Expected<SavedSubscription> saveOn(Conn& h, const SubscriptionUpdate& u) {
    Transaction tx(h);
    if (!tx.status()) return tx.status().failure();
    SavedSubscription saved;
    const char* const returning = " RETURNING uuid, ip, sub_link, updated_at";
    Query renew(
        h,
        std::string("UPDATE subscriptions SET ip = $1, nodes = $2, network = $3, updated_at = $4 WHERE uploader = $5") +
            returning,
        {u.ip, u.nodes, u.network, u.nowNanos, u.uploader});
    if (!renew.status()) return renew.status().failure();
    if (renew.rows() == 1) {
      saved.info = subInfo(renew);
    } else {
      // New records take turns, in every instance sharing the database, so the counts hold until
      // the insert. Renewals never wait for this.
      if (Status e = Query(h, "SELECT pg_advisory_xact_lock($1)", {kNewSubscriptionLock}).status(); !e)
        return e.failure();
      Query counts(h, "SELECT count(*) FILTER (WHERE network = $1), count(*) FROM subscriptions", {u.network});
      if (!counts.status()) return counts.status().failure();
      const NewSubscriptionPlan plan = planNewSubscription(static_cast<std::size_t>(counts.integer(0, 0)),
                                                           static_cast<std::size_t>(counts.integer(0, 1)), u.caps);
      if (plan.full) {
        saved.full = true;
        return saved;
      }
      if (plan.replace > 0) {
        Query oldest(h,
                     "DELETE FROM subscriptions WHERE uuid IN (SELECT uuid FROM subscriptions WHERE network = $1 "
                     "ORDER BY updated_at, uuid LIMIT $2) RETURNING 1",
                     {u.network, static_cast<std::int64_t>(plan.replace)});
        if (!oldest.status()) return oldest.status().failure();
        saved.replaced = static_cast<std::size_t>(oldest.rows());
      }
      // A first upload of the same uploader may have committed since the renewal found nothing.
      Query insert(h,
                   std::string("INSERT INTO subscriptions (uuid, uploader, network, ip, nodes, sub_link, updated_at) "
                               "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (uploader) DO UPDATE SET ip = "
                               "excluded.ip, nodes = excluded.nodes, network = excluded.network, updated_at = "
                               "excluded.updated_at") +
                       returning,
                   {u.newUuid, u.uploader, u.network, u.ip, u.nodes, u.newSubLink, u.nowNanos});
      if (!insert.status()) return insert.status().failure();
      if (insert.rows() != 1) return fail("postgresql: the subscription was not stored");
      saved.info = subInfo(insert);
    }
    if (Status e = tx.commit(); !e) return e.failure();
    return saved;
  }

  static model::SubInfo subInfo(const Query& q) {
    return model::SubInfo{q.text(0, 0), q.text(0, 1), q.text(0, 2), timeFromNanos(q.integer(0, 3))};
  }

  static Status putLocationsOn(Conn& h, const std::string& bytes, std::int64_t now) {
    Transaction tx(h);
    if (!tx.status()) return tx.status();
    Query q(h,
            "INSERT INTO locations (id, body, updated_at) VALUES (1, $1, $2) "
            "ON CONFLICT (id) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at",
            {Param(bytes, /*binary*/ true), now});
    if (!q.status()) return q.status();
    // Servers keep the table in memory as a rendered reply: the version tells them it changed.
    if (Status e = Query(h, kBumpVersion.c_str()).status(); !e) return e;
    return tx.commit();
  }

  // Adds or updates `list`; with `dropAfter` above 0, every other row counts one more missed
  // import and goes once it has `dropAfter` of them in a row.
  static Expected<ImportCounts> importOn(Conn& h, const std::vector<model::IpInfo>& list, std::int64_t dropAfter,
                                         std::int64_t now) {
    Transaction tx(h);
    if (!tx.status()) return tx.status().failure();
    auto counts = importRowsIn(h, list, dropAfter, now);
    if (!counts) return counts;
    if (Status e = tx.commit(); !e) return e.failure();
    return counts;
  }

  // importOn's work inside the caller's transaction, the version bump included.
  static Expected<ImportCounts> importRowsIn(Conn& h, const std::vector<model::IpInfo>& list, std::int64_t dropAfter,
                                             std::int64_t now) {
    // The unnamed statement: prepared once per import, replaced by the next import.
    std::string why;
    PGresult* prepared = exchange(
        h, [](PGconn* c) { return PQsendPrepare(c, "", kImportSql, 0, nullptr); }, why);
    const bool ok = prepared != nullptr && PQresultStatus(prepared) == PGRES_COMMAND_OK;
    if (why.empty()) why = trimmed(prepared != nullptr ? PQresultErrorMessage(prepared) : PQerrorMessage(h.handle));
    PQclear(prepared);
    if (!ok) return fail("postgresql: " + why);
    ImportCounts counts;
    for (const auto& x : list) {
      Query q(h, "", {x.Uuid, x.IP, x.Port, x.SourcePort, x.IATA, x.Tls, x.Asn, x.TcpDelay, x.Speed, now}, 0,
              /*prepared*/ true);
      if (!q.status()) {
        if (q.sqlstate() == "23505" && q.constraint() == "candidates_uuid_key")
          return fail("candidate " + x.IP + " port " + std::to_string(x.Port) + ": uuid " + x.Uuid +
                      " already belongs to another candidate");
        return q.status().failure();
      }
      ++counts.stored;
    }
    if (dropAfter > 0) {
      std::set<std::pair<std::string, std::int64_t>> keep;
      for (const auto& x : list) keep.emplace(x.IP, x.Port);
      Query all(h, "SELECT id, ip, port FROM candidates", {});
      if (!all.status()) return all.status().failure();
      for (int i = 0; i < all.rows(); ++i) {
        if (keep.count({all.text(i, 1), all.integer(i, 2)})) continue;
        Query miss(h, "UPDATE candidates SET missed_scans = missed_scans + 1 WHERE id = $1", {all.integer(i, 0)});
        if (!miss.status()) return miss.status().failure();
      }
      Query drop(h, "DELETE FROM candidates WHERE missed_scans >= $1 RETURNING 1", {dropAfter});
      if (!drop.status()) return drop.status().failure();
      counts.removed = static_cast<std::size_t>(drop.rows());
    }
    if (Status e = Query(h, kBumpVersion.c_str()).status(); !e) return e.failure();
    return counts;
  }

  static Expected<CatalogueRead> readCatalogueOn(Conn& h) {
    Transaction tx(h);
    if (!tx.status()) return tx.status().failure();
    // One snapshot for the three reads, whatever an import commits meanwhile.
    if (Status e = exec(h, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !e) return e.failure();
    CatalogueRead out;
    Query version(h, "SELECT version FROM catalogue_version WHERE id = 1", {});
    if (!version.status()) return version.status().failure();
    if (version.rows() == 1) out.version = version.integer(0, 0);
    Query q(h,
            "SELECT uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at "
            "FROM candidates ORDER BY id",
            {});
    if (!q.status()) return q.status().failure();
    out.candidates.reserve(static_cast<std::size_t>(q.rows()));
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
      out.candidates.push_back(std::move(x));
    }
    Query locations(h, "SELECT body FROM locations WHERE id = 1", {}, /*binary result*/ 1);
    if (!locations.status()) return locations.status().failure();
    if (locations.rows() > 0) out.locations = locations.text(0, 0);
    if (Status e = tx.commit(); !e) return e.failure();
    return out;
  }

  const std::string url_;
  const DatabaseLimits limits_;
  ConnectionPool<Conn> pool_;
};

class PgSharedScans final : public SharedScans {
 public:
  explicit PgSharedScans(PgStore& store) : store_(store) {}

  Expected<std::optional<std::int64_t>> start(const std::vector<std::vector<model::IpInfo>>& chunks,
                                              std::int64_t dropAfter, std::int64_t now) override {
    return onConnection([&](Conn& h) -> Expected<std::optional<std::int64_t>> {
      Transaction tx(h);
      if (!tx.status()) return tx.status().failure();
      // One start at a time, so two cannot both find no scan running.
      if (Status e = exec(h, "LOCK TABLE scans IN SHARE ROW EXCLUSIVE MODE"); !e) return e.failure();
      Query running(h, "SELECT id FROM scans WHERE NOT ended", {});
      if (!running.status()) return running.status().failure();
      if (running.rows() > 0) return std::optional<std::int64_t>{};
      Query scan(h, "INSERT INTO scans (started_at, drop_after) VALUES ($1, $2) RETURNING id", {now, dropAfter});
      if (!scan.status()) return scan.status().failure();
      const std::int64_t id = scan.integer(0, 0);
      for (std::size_t n = 0; n < chunks.size(); ++n) {
        const auto number = static_cast<std::int64_t>(n);
        if (Status e = Query(h, "INSERT INTO scan_chunks (scan, number) VALUES ($1, $2)", {id, number}).status(); !e)
          return e.failure();
        for (std::size_t i = 0; i < chunks[n].size(); ++i) {
          const auto& c = chunks[n][i];
          Query row(h,
                    "INSERT INTO scan_addresses (scan, number, position, ip, port, tls, asn) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    {id, number, static_cast<std::int64_t>(i), c.IP, c.Port, c.Tls, c.Asn});
          if (!row.status()) return row.status().failure();
        }
      }
      if (Status e = tx.commit(); !e) return e.failure();
      return std::optional<std::int64_t>{id};
    });
  }

  Expected<std::optional<std::int64_t>> running() override {
    return onConnection([&](Conn& h) -> Expected<std::optional<std::int64_t>> {
      Query q(h, "SELECT id FROM scans WHERE NOT ended", {});
      if (!q.status()) return q.status().failure();
      if (q.rows() == 0) return std::optional<std::int64_t>{};
      return std::optional<std::int64_t>{q.integer(0, 0)};
    });
  }

  Expected<ScanClaim> claim(std::int64_t scan, const std::string& worker, std::int64_t leaseUntil,
                            std::int64_t now) override {
    return onConnection([&](Conn& h) -> Expected<ScanClaim> {
      Transaction tx(h);
      if (!tx.status()) return tx.status().failure();
      ScanClaim out;
      // A chunk another worker is claiming right now is skipped, not waited for.
      Query taken(h,
                  "UPDATE scan_chunks SET worker = $2, lease_until = $3 WHERE (scan, number) = "
                  "(SELECT scan, number FROM scan_chunks WHERE scan = $1 AND NOT done AND lease_until < $4 "
                  "ORDER BY number LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING number",
                  {scan, worker, leaseUntil, now});
      if (!taken.status()) return taken.status().failure();
      if (taken.rows() > 0) {
        ScanChunk chunk;
        chunk.scan = scan;
        chunk.number = taken.integer(0, 0);
        Query rows(h, "SELECT ip, port, tls, asn FROM scan_addresses WHERE scan = $1 AND number = $2 ORDER BY position",
                   {scan, chunk.number});
        if (!rows.status()) return rows.status().failure();
        for (int i = 0; i < rows.rows(); ++i) {
          model::IpInfo c;
          c.IP = rows.text(i, 0), c.Port = rows.integer(i, 1), c.Tls = rows.boolean(i, 2), c.Asn = rows.integer(i, 3);
          chunk.candidates.push_back(std::move(c));
        }
        out.chunk = std::move(chunk);
      }
      Query left(h, "SELECT count(*) FROM scan_chunks WHERE scan = $1 AND NOT done", {scan});
      if (!left.status()) return left.status().failure();
      out.unfinished = static_cast<std::size_t>(left.integer(0, 0));
      if (Status e = tx.commit(); !e) return e.failure();
      return out;
    });
  }

  Expected<bool> renew(const ScanChunk& chunk, const std::string& worker, std::int64_t leaseUntil) override {
    return onConnection([&](Conn& h) -> Expected<bool> {
      Query renewed(h,
                    "UPDATE scan_chunks SET lease_until = $4 WHERE scan = $1 AND number = $2 AND worker = $3 "
                    "AND NOT done RETURNING 1",
                    {chunk.scan, chunk.number, worker, leaseUntil});
      if (!renewed.status()) return renewed.status().failure();
      return renewed.rows() > 0;
    });
  }

  Expected<bool> finish(const ScanChunk& chunk, const std::string& worker,
                        const std::vector<model::IpInfo>& found) override {
    return onConnection([&](Conn& h) -> Expected<bool> {
      Transaction tx(h);
      if (!tx.status()) return tx.status().failure();
      Query done(h,
                 "UPDATE scan_chunks SET done = true WHERE scan = $1 AND number = $2 AND worker = $3 AND NOT done "
                 "RETURNING 1",
                 {chunk.scan, chunk.number, worker});
      if (!done.status()) return done.status().failure();
      if (done.rows() == 0) return false;
      for (const auto& c : found) {
        Query row(h,
                  "INSERT INTO scan_found (scan, uuid, ip, port, source_port, iata, tls, asn, tcp_delay) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (scan, ip, port) DO NOTHING",
                  {chunk.scan, c.Uuid, c.IP, c.Port, c.SourcePort, c.IATA, c.Tls, c.Asn, c.TcpDelay});
        if (!row.status()) return row.status().failure();
      }
      if (Status e = tx.commit(); !e) return e.failure();
      return true;
    });
  }

  Expected<ScanSwap> swap(std::int64_t scan, std::int64_t now) override {
    return onConnection([&](Conn& h) -> Expected<ScanSwap> {
      Transaction tx(h);
      if (!tx.status()) return tx.status().failure();
      ScanSwap out;
      Query run(h, "SELECT drop_after, ended FROM scans WHERE id = $1 FOR UPDATE", {scan});
      if (!run.status()) return run.status().failure();
      if (run.rows() == 0 || run.boolean(0, 1)) return out;
      Query left(h, "SELECT count(*) FROM scan_chunks WHERE scan = $1 AND NOT done", {scan});
      if (!left.status()) return left.status().failure();
      if (left.integer(0, 0) > 0) return out;
      Query rows(h, "SELECT uuid, ip, port, source_port, iata, tls, asn, tcp_delay FROM scan_found WHERE scan = $1",
                 {scan});
      if (!rows.status()) return rows.status().failure();
      std::vector<model::IpInfo> found;
      for (int i = 0; i < rows.rows(); ++i) {
        model::IpInfo c;
        c.Uuid = rows.text(i, 0), c.IP = rows.text(i, 1), c.Port = rows.integer(i, 2);
        c.SourcePort = rows.integer(i, 3), c.IATA = rows.text(i, 4), c.Tls = rows.boolean(i, 5);
        c.Asn = rows.integer(i, 6), c.TcpDelay = rows.integer(i, 7);
        found.push_back(std::move(c));
      }
      // Nothing working is an outage seen from here, not an empty network: the catalogue stays.
      if (!found.empty()) {
        auto counts = PgStore::importRowsIn(h, found, run.integer(0, 0), now);
        if (!counts) return counts.failure();
        out.counts = counts.value();
        out.swapped = true;
      }
      if (Status e = Query(h, "UPDATE scans SET ended = true WHERE id = $1", {scan}).status(); !e) return e.failure();
      if (Status e = Query(h, "DELETE FROM scan_chunks WHERE scan = $1", {scan}).status(); !e) return e.failure();
      if (Status e = Query(h, "DELETE FROM scan_found WHERE scan = $1", {scan}).status(); !e) return e.failure();
      if (Status e = tx.commit(); !e) return e.failure();
      out.ended = true;
      return out;
    });
  }

 private:
  template <typename F>
  auto onConnection(F&& work) -> decltype(work(std::declval<Conn&>())) {
    auto c = store_.pool_.acquire();
    if (!c) return c.failure();
    auto result = work(**c);
    if (!result) return PgStore::keepIfHealthy(*c, result.failure()).failure();
    return result;
  }

  PgStore& store_;
};

std::unique_ptr<SharedScans> PgStore::sharedScans() { return std::make_unique<PgSharedScans>(*this); }

}  // namespace

Expected<std::unique_ptr<Store>> openPostgresStore(const std::string& url, std::size_t connections,
                                                   const DatabaseLimits& limits) {
  auto store = std::make_unique<PgStore>(url, connections, limits);
  if (Status e = store->init(); !e) return e.failure();
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace quarlo::server
