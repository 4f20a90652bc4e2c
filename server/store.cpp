#include "server/store.hpp"

#include <chrono>

#include "server/backends.hpp"

namespace quarlo::server {

Err checkDatabaseUrl(const std::string& url) {
  if (url.starts_with("sqlite:") || url.starts_with("postgresql://") || url.starts_with("postgres://"))
    return std::nullopt;
  return fail("unknown database " + redactDatabaseUrl(url) + ": give sqlite:PATH or a postgresql:// connection URL");
}

Outcome<std::unique_ptr<Store>> openStore(const std::string& url, std::size_t connections) {
  if (Err e = checkDatabaseUrl(url)) return {nullptr, e};
  if (url.starts_with("sqlite:")) return openSqliteStore(url.substr(7), connections);
  return openPostgresStore(url, connections);
}

std::string redactDatabaseUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto authorityStart = scheme + 3;
  // A password that was not percent-encoded may hold '/', '?', '#' and '@': the host comes after
  // the last '@', so the authority cannot end before it.
  const auto lastAt = url.rfind('@');
  const auto authorityEnd =
      url.find_first_of("/?#", lastAt != std::string::npos && lastAt > authorityStart ? lastAt : authorityStart);
  const std::string authority =
      url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
  std::string out = url.substr(0, authorityStart);
  // The password may itself hold '@' when it was not percent-encoded: the last '@' ends it.
  const auto at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string user = authority.substr(0, at);
    const auto colon = user.find(':');
    out += colon == std::string::npos ? user : user.substr(0, colon) + ":***";
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authorityEnd == std::string::npos) return out;
  // Passwords can also be given as a query parameter.
  std::string rest = url.substr(authorityEnd);
  for (std::size_t pos = 0; (pos = rest.find("password=", pos)) != std::string::npos;) {
    const bool atParamStart = pos > 0 && (rest[pos - 1] == '?' || rest[pos - 1] == '&');
    const auto valueStart = pos + 9;
    if (!atParamStart) {
      pos = valueStart;
      continue;
    }
    const auto valueEnd = rest.find_first_of("&#", valueStart);
    rest.replace(valueStart, (valueEnd == std::string::npos ? rest.size() : valueEnd) - valueStart, "***");
    pos = valueStart + 3;
  }
  return out + rest;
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
