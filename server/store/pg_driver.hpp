#pragma once
// The PostgreSQL driver: connections through libpq, also used by the change notifications
// (pg_notifications.cpp). Non-blocking: no answer is waited for longer than the
// statement timeout in force and a margin, so a stopped or cut-off server cannot hold a thread.
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/store/driver.hpp"

namespace quarlo::server {

// The channel on which instances learn that the catalogue changed.
inline constexpr const char* kCatalogueChannel = "quarlo_catalogue";
// The channel on which instances learn the code of each new subscription.
inline constexpr const char* kSubscriptionChannel = "quarlo_subscriptions";

// libpq's text without the line end it adds.
std::string trimmed(const char* text);

class PgConnection final : public Connection {
 public:
  static Expected<std::unique_ptr<PgConnection>> open(const std::string& url, const DatabaseLimits& limits);
  ~PgConnection() override { PQfinish(handle_); }

  Dialect dialect() const override { return Dialect::Postgres; }
  std::unique_ptr<Statement> prepare(std::string_view sql) override;
  Status script(const std::string& sql) override;
  Status begin(Access access) override;
  Status take(Lock lock) override;
  Status announceCatalogueChange() override;
  Status announceNewSubscription(const std::string& code) override;
  bool healthy() const override { return !abandoned_ && PQstatus(handle_) == CONNECTION_OK; }

  PGconn* handle() const { return handle_; }
  // A text from libpq as it may be shown: without its line end, and with every secret of the
  // connection's URL masked (libpq repeats parts of a misread URL).
  std::string said(const char* libpqText) const { return maskSecrets(trimmed(libpqText), secrets_); }
  // Sends what `send` queued and collects the answer, within the answer limit. Of several results
  // (several statements) the first failure or the last is kept; null with `failure` set when
  // nothing usable came.
  PGresult* exchange(const std::function<int(PGconn*)>& send, std::string& failure);
  // The statement whose text the unnamed prepared statement holds, if any: every other statement
  // sent replaces it.
  const void* unnamedOwner = nullptr;

 private:
  PGconn* handle_ = nullptr;
  UrlSecrets secrets_;
  // The longest to wait for any answer. The server's statement timeout ends a slow statement,
  // but a database that is stopped or cut off cannot send even that.
  std::chrono::milliseconds answerLimit_{0};
  bool abandoned_ = false;  // an answer never came: the protocol state is unknown, never reuse it
};

std::unique_ptr<Driver> postgresDriver(const std::string& url, const DatabaseLimits& limits);

}  // namespace quarlo::server
