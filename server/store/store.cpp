#include "server/store/store.hpp"

#include <chrono>

#include "server/store/backends.hpp"

namespace quarlo::server {

Status checkDatabaseUrl(const std::string& url) {
  if (url.starts_with("sqlite:") || url.starts_with("postgresql://") || url.starts_with("postgres://")) return {};
  return fail("unknown database " + redactDatabaseUrl(url) + ": give sqlite:PATH or a postgresql:// connection URL");
}

Expected<std::unique_ptr<Store>> openStore(const std::string& url, std::size_t connections,
                                           const DatabaseLimits& limits) {
  if (Status e = checkDatabaseUrl(url); !e) return e.failure();
  if (url.starts_with("sqlite:")) return openSqliteStore(url.substr(7), connections);
  return openPostgresStore(url, connections, limits);
}

std::string redactDatabaseUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto authorityStart = scheme + 3;
  // The user information runs to the last '@': a password written without percent-encoding may
  // hold any delimiter, '@', '/', '?' and '#' included. Masking a little too much (an '@' in
  // the query) is better than printing a password.
  std::string out = url;
  if (const auto at = url.rfind('@'); at != std::string::npos && at >= authorityStart) {
    const auto colon = url.find(':', authorityStart);
    if (colon < at) out = url.substr(0, colon + 1) + "***" + url.substr(at);
  }
  // Passwords can also be given as a query parameter: its value runs to the next '&'.
  const auto queryStart = out.find('?', authorityStart);
  if (queryStart == std::string::npos) return out;
  std::string rest = out.substr(queryStart);
  for (std::size_t pos = 0; (pos = rest.find("password=", pos)) != std::string::npos;) {
    const bool atParamStart = pos > 0 && (rest[pos - 1] == '?' || rest[pos - 1] == '&');
    const auto valueStart = pos + 9;
    if (!atParamStart) {
      pos = valueStart;
      continue;
    }
    const auto valueEnd = rest.find('&', valueStart);
    rest.replace(valueStart, (valueEnd == std::string::npos ? rest.size() : valueEnd) - valueStart, "***");
    pos = valueStart + 3;
  }
  return out.substr(0, queryStart) + rest;
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

net::Time timeFromNanos(std::int64_t nanos) {
  std::int64_t seconds = nanos / 1000000000;
  std::int64_t rest = nanos % 1000000000;
  if (rest < 0) rest += 1000000000, --seconds;
  return net::timeFromUnix(seconds, static_cast<std::int32_t>(rest));
}

}  // namespace quarlo::server
