#pragma once
// What a database backend gives the one SQL store (sql_store.cpp): statements, transactions and
// the few points where SQLite and PostgreSQL truly differ. Every storage operation is written
// once over this; a backend only says how its client library runs a statement.
//
// SQL handed to prepare() marks its values with "?"; a backend that numbers them ($1, $2, ...)
// rewrites the marks itself. Values are only ever bound, never spliced into the text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/store/store.hpp"

namespace quarlo::server {

// The words of a backend's SQL where the two dialects differ (see migrations.cpp).
enum class Dialect { Sqlite, Postgres };

// One prepared statement. Binding and stepping after a failure do nothing; status() keeps the
// first failure.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Statement& bind(std::int64_t value) = 0;
  virtual Statement& bind(const std::string& value) = 0;
  virtual Statement& bind(bool value) = 0;
  // A text literal would otherwise bind as a bool.
  Statement& bind(const char* value) = delete;
  // Raw bytes, stored as they are (a BLOB, a BYTEA).
  virtual Statement& bindBytes(const std::string& value) = 0;
  // Runs the statement on the first call; true while a row is available.
  virtual bool step() = 0;
  virtual const Status& status() const = 0;
  virtual std::int64_t integer(int column) const = 0;
  // Text or raw bytes, as stored.
  virtual std::string text(int column) const = 0;
  virtual bool boolean(int column) const = 0;
  // Rows the statement inserted, updated or deleted, once it has run.
  virtual std::int64_t changed() const = 0;
  // Whether the statement failed on the UNIQUE constraint of `table`.`column`.
  virtual bool violatesUnique(std::string_view table, std::string_view column) const = 0;
  // Ready to run again with new values.
  virtual void reset() = 0;

  // Steps through every row; the status.
  Status run() {
    while (step()) {
    }
    return status();
  }
  template <class... Values>
  Statement& bindAll(const Values&... values) {
    (bind(values), ...);
    return *this;
  }
};

// How a transaction begins.
enum class Access {
  Write,         // takes the right to write at once, rather than failing to upgrade later
  ReadSnapshot,  // reads only, every read seeing the same commit
};

// The locks a transaction may take beyond what its statements take, held until it ends.
enum class Lock {
  Schema,            // migrating: instances that start together take turns
  NewSubscriptions,  // storing a new subscription: the counts it checks hold until its insert
};

// One connection, used by one thread at a time (the pool hands it out).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  virtual std::unique_ptr<Statement> prepare(std::string_view sql) = 0;
  // Several statements in one text, without values (a schema step).
  virtual Status script(const std::string& sql) = 0;
  virtual Status begin(Access access) = 0;
  virtual Status take(Lock lock) = 0;
  // What the backend does beyond moving the version when the catalogue changed: PostgreSQL tells
  // every listening instance once the transaction commits.
  virtual Status announceCatalogueChange() = 0;
  // What the backend does when a new subscription is stored: PostgreSQL tells every listening
  // instance its code once the transaction commits, so they know the code is live.
  virtual Status announceNewSubscription(const std::string& code) = 0;
  // False once the connection broke or stopped answering: the pool then closes it instead of
  // handing it out again, so the next lease opens a fresh one.
  virtual bool healthy() const = 0;
};

// A backend: how it connects, and what it offers beyond the common operations.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Expected<std::unique_ptr<Connection>> connect() = 0;
  // What tells this instance that another one changed the catalogue.
  virtual std::unique_ptr<CatalogueChanges> catalogueChanges() = 0;
  // See Store::subscriptionNews.
  virtual std::unique_ptr<CatalogueChanges> subscriptionNews(SubscriptionNews) { return nullptr; }
  // Whether scans can be shared by several processes through this database.
  virtual bool sharesScans() const { return false; }
};

}  // namespace quarlo::server
