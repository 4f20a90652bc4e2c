// The shared backend: PostgreSQL through libpq, for several server instances behind one SRV
// record. Values always travel as query parameters, never inside the SQL text.
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "server/store/pg_driver.hpp"
#include "server/store/pg_notifications.hpp"

namespace quarlo::server {

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

namespace {

// Any fixed numbers: they only have to be the same in every instance that shares the database.
constexpr std::int64_t kMigrationLock = 0x71756172;
constexpr std::int64_t kNewSubscriptionLock = 0x71756173;

// Seconds a new connection may take, login included, unless the URL says otherwise.
constexpr const char* kConnectTimeoutSeconds = "5";

constexpr Oid kByteaOid = 17;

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

// PostgreSQL numbers its parameters: each "?" becomes $1, $2, ... (the store's SQL holds no "?"
// inside a quoted text).
std::string numberedPlaceholders(std::string_view sql) {
  std::string out;
  int n = 0;
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// The failure of a result (or of the exchange that brought none).
Status resultStatus(const PgConnection& c, PGresult* r, const std::string& failure) {
  const auto status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return {};
  std::string text = failure;
  if (text.empty() && r != nullptr) text = c.said(PQresultErrorMessage(r));
  if (text.empty()) text = c.said(PQerrorMessage(c.handle()));
  return fail("postgresql: " + text);
}

class PgStatement final : public Statement {
 public:
  PgStatement(PgConnection& conn, std::string_view sql) : conn_(conn), sql_(numberedPlaceholders(sql)) {}
  ~PgStatement() override {
    PQclear(r_);
    if (conn_.unnamedOwner == this) conn_.unnamedOwner = nullptr;
  }
  PgStatement(const PgStatement&) = delete;
  PgStatement& operator=(const PgStatement&) = delete;

  Statement& bind(std::int64_t v) override { return add(std::to_string(v), false); }
  Statement& bind(const std::string& v) override { return add(v, false); }
  Statement& bind(bool v) override { return add(v ? "t" : "f", false); }
  Statement& bindBytes(const std::string& v) override { return add(v, true); }
  bool step() override {
    if (!status_) return false;
    if (!ran_) {
      ran_ = true;
      execute();
      if (!status_) return false;
    }
    return ++row_ < PQntuples(r_);
  }
  const Status& status() const override { return status_; }
  std::int64_t integer(int col) const override {
    std::int64_t v = 0;
    const char* p = PQgetvalue(r_, row_, col);
    std::from_chars(p, p + PQgetlength(r_, row_, col), v);
    return v;
  }
  std::string text(int col) const override {
    const char* p = PQgetvalue(r_, row_, col);
    if (PQftype(r_, col) == kByteaOid) {
      // Bytes come as text in the hex form ("\x..."): as stored again.
      std::size_t length = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &length);
      std::string out(reinterpret_cast<const char*>(bytes), bytes != nullptr ? length : 0);
      PQfreemem(bytes);
      return out;
    }
    return std::string(p, static_cast<std::size_t>(PQgetlength(r_, row_, col)));
  }
  bool boolean(int col) const override { return PQgetvalue(r_, row_, col)[0] == 't'; }
  std::int64_t changed() const override { return r_ != nullptr ? std::strtoll(PQcmdTuples(r_), nullptr, 10) : 0; }
  bool violatesUnique(std::string_view table, std::string_view column) const override {
    // A UNIQUE column's constraint is named <table>_<column>_key unless the schema names it.
    auto field = [&](int code) { return trimmed(PQresultErrorField(r_, code)); };
    return r_ != nullptr && field(PG_DIAG_SQLSTATE) == "23505" && field(PG_DIAG_TABLE_NAME) == table &&
           field(PG_DIAG_CONSTRAINT_NAME) == std::string(table) + "_" + std::string(column) + "_key";
  }
  void reset() override {
    PQclear(r_);
    r_ = nullptr;
    values_.clear();
    binary_.clear();
    ran_ = false;
    row_ = -1;
  }

 private:
  Statement& add(std::string value, bool binary) {
    values_.push_back(std::move(value));
    binary_.push_back(binary ? 1 : 0);
    return *this;
  }

  // A statement run more than once (an import's rows) is parsed once, as the unnamed prepared
  // statement; one run once is sent with its values in one exchange.
  void execute() {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& v : values_) {
      values.push_back(v.c_str());
      lengths.push_back(static_cast<int>(v.size()));
    }
    const int n = static_cast<int>(values_.size());
    std::string failure;
    if (++runs_ > 1 && conn_.unnamedOwner != this) {
      PGresult* prepared =
          conn_.exchange([&](PGconn* c) { return PQsendPrepare(c, "", sql_.c_str(), 0, nullptr); }, failure);
      status_ = resultStatus(conn_, prepared, failure);
      PQclear(prepared);
      if (!status_) return;
      conn_.unnamedOwner = this;
    }
    if (conn_.unnamedOwner == this) {
      r_ = conn_.exchange(
          [&](PGconn* c) { return PQsendQueryPrepared(c, "", n, values.data(), lengths.data(), binary_.data(), 0); },
          failure);
    } else {
      conn_.unnamedOwner = nullptr;  // sending with values replaces the unnamed statement
      r_ = conn_.exchange(
          [&](PGconn* c) {
            return PQsendQueryParams(c, sql_.c_str(), n, nullptr, values.data(), lengths.data(), binary_.data(), 0);
          },
          failure);
    }
    status_ = resultStatus(conn_, r_, failure);
  }

  PgConnection& conn_;
  const std::string sql_;
  std::vector<std::string> values_;
  std::vector<int> binary_;
  PGresult* r_ = nullptr;
  Status status_;
  bool ran_ = false;
  int row_ = -1;
  int runs_ = 0;
};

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

class PgDriver final : public Driver {
 public:
  PgDriver(std::string url, DatabaseLimits limits) : url_(std::move(url)), limits_(limits) {}
  Expected<std::unique_ptr<Connection>> connect() override {
    auto c = PgConnection::open(url_, limits_);
    if (!c) return c.failure();
    return std::unique_ptr<Connection>(std::move(c.value()));
  }
  std::unique_ptr<CatalogueChanges> catalogueChanges() override {
    return notifiedChanges(url_, limits_, kCatalogueChannel, {});
  }
  std::unique_ptr<CatalogueChanges> subscriptionNews(SubscriptionNews news) override {
    return notifiedChanges(url_, limits_, kSubscriptionChannel, std::move(news));
  }
  bool sharesScans() const override { return true; }

 private:
  const std::string url_;
  const DatabaseLimits limits_;
};

}  // namespace

Expected<std::unique_ptr<PgConnection>> PgConnection::open(const std::string& url, const DatabaseLimits& limits) {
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
  auto conn = std::make_unique<PgConnection>();
  conn->secrets_ = urlSecrets(url);
  conn->handle_ = PQconnectdbParams(keys, values, 1);
  if (conn->handle_ == nullptr) return fail("postgresql: out of memory");
  if (PQstatus(conn->handle_) != CONNECTION_OK)
    return fail("postgresql: cannot connect: " + conn->said(PQerrorMessage(conn->handle_)));
  // Notices ("relation already exists, skipping") would otherwise go to standard error.
  PQsetNoticeProcessor(conn->handle_, ignoreNotice, nullptr);
  if (PQsetnonblocking(conn->handle_, 1) != 0) return fail("postgresql: " + conn->said(PQerrorMessage(conn->handle_)));
  // Wait for answers as long as the statement timeout in force (the URL may have set its own),
  // and a margin for the server to say that it ran out.
  conn->answerLimit_ = limits.statementTimeout + limits.answerMargin;
  auto timeout = conn->prepare("SELECT setting::bigint FROM pg_settings WHERE name = 'statement_timeout'");
  std::int64_t inForce = 0;
  while (timeout->step()) inForce = timeout->integer(0);
  if (!timeout->status()) return timeout->status().failure();
  if (inForce > 0) conn->answerLimit_ = std::chrono::milliseconds(inForce) + limits.answerMargin;
  return conn;
}

// The connection is non-blocking, so neither a full send buffer nor a silent server can hold the
// thread past the answer limit.
PGresult* PgConnection::exchange(const std::function<int(PGconn*)>& send, std::string& failure) {
  PGconn* c = handle_;
  if (abandoned_) {
    failure = "the connection was abandoned";
    return nullptr;
  }
  if (send(c) != 1) {
    failure = said(PQerrorMessage(c));
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + answerLimit_;
  auto timedOut = [&] {
    abandoned_ = true;
    failure = "no answer from the database within " + std::to_string(answerLimit_.count()) + " ms";
    return nullptr;
  };
  for (int flushed; (flushed = PQflush(c)) != 0;) {
    if (flushed < 0) {
      failure = said(PQerrorMessage(c));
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

std::unique_ptr<Statement> PgConnection::prepare(std::string_view sql) {
  return std::make_unique<PgStatement>(*this, sql);
}

// Several statements in one text: only the simple protocol runs them, and it drops the unnamed
// prepared statement.
Status PgConnection::script(const std::string& sql) {
  unnamedOwner = nullptr;
  std::string failure;
  PGresult* r = exchange([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, failure);
  Status out = resultStatus(*this, r, failure);
  PQclear(r);
  return out;
}

Status PgConnection::begin(Access access) {
  return script(access == Access::Write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

Status PgConnection::take(Lock lock) {
  return prepare("SELECT pg_advisory_xact_lock(?)")
      ->bind(lock == Lock::Schema ? kMigrationLock : kNewSubscriptionLock)
      .run();
}

Status PgConnection::announceCatalogueChange() { return script(std::string("NOTIFY ") + kCatalogueChannel); }

Status PgConnection::announceNewSubscription(const std::string& code) {
  auto q = prepare(std::string("SELECT pg_notify('") + kSubscriptionChannel + "', ?)");
  q->bind(code);
  while (q->step()) {
  }
  return q->status();
}

std::unique_ptr<Driver> postgresDriver(const std::string& url, const DatabaseLimits& limits) {
  return std::make_unique<PgDriver>(url, limits);
}

}  // namespace quarlo::server
