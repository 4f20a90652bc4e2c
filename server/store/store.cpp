#include "server/store/store.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string_view>

#include "server/store/pg_driver.hpp"
#include "server/store/sql_store.hpp"
#include "server/store/sqlite_driver.hpp"

namespace quarlo::server {

Status checkDatabaseUrl(const std::string& url) {
  if (url.starts_with("sqlite:") || url.starts_with("postgresql://") || url.starts_with("postgres://")) return {};
  return fail("unknown database " + redactDatabaseUrl(url) + ": give sqlite:PATH or a postgresql:// connection URL");
}

std::optional<std::string> sqlitePath(const std::string& url) {
  if (!url.starts_with("sqlite:")) return std::nullopt;
  return url.substr(7);
}

void PolledChanges::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return interrupted_; });
}

void PolledChanges::interrupt() {
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

Expected<std::unique_ptr<Store>> openStore(const std::string& url, std::size_t connections,
                                           const DatabaseLimits& limits) {
  if (Status e = checkDatabaseUrl(url); !e) return e.failure();
  std::unique_ptr<Driver> driver;
  if (auto path = sqlitePath(url)) {
    if (path->empty() || *path == ":memory:" || path->starts_with("file:"))
      return fail("sqlite: give the path of a database file (sqlite:PATH)");
    if (Status e = keepDatabaseFilesPrivate(*path); !e) return e.failure();
    driver = sqliteDriver(*path);
  } else {
    driver = postgresDriver(url, limits);
  }
  auto store = std::make_unique<SqlStore>(std::move(driver), connections);
  if (Status e = store->migrate(); !e) return e.failure();
  return std::unique_ptr<Store>(std::move(store));
}

namespace {

struct FreeOptions {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;

// libpq's own reading of a URL or key=value string; none when it cannot read it.
Options parseConninfo(const std::string& text) {
  char* error = nullptr;
  Options options(PQconninfoParse(text.c_str(), &error));
  if (error != nullptr) PQfreemem(error);
  return options;
}

// libpq marks the options that hold secrets (password, sslpassword, ...) with the display
// character "*".
bool isSecret(const PQconninfoOption& o) { return o.dispchar != nullptr && std::string_view(o.dispchar) == "*"; }

// Whether one "name=value" URL parameter sets a secret, as libpq decodes its name. A parameter
// libpq cannot read alone is taken for one.
bool secretParameter(std::string_view parameter) {
  const Options options = parseConninfo("postgresql:///?" + std::string(parameter));
  if (!options) return true;
  for (const auto* o = options.get(); o->keyword != nullptr; ++o)
    if (o->val != nullptr && isSecret(*o)) return true;
  return false;
}

// A key=value value as libpq reads it back: quoted when it is empty or holds a space, a quote or
// a backslash.
std::string conninfoValue(std::string_view v) {
  if (!v.empty() && v.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string redactDatabaseUrl(const std::string& url) {
  if (url.starts_with("sqlite:")) return url;
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) {
    // key=value: rebuilt from what libpq read, secrets masked.
    const Options options = parseConninfo(url);
    if (!options) return "***";  // what libpq cannot read, nothing here can mask reliably
    std::string out;
    for (const auto* o = options.get(); o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      if (!out.empty()) out += ' ';
      out += std::string(o->keyword) + "=" + (isSecret(*o) ? "***" : conninfoValue(o->val));
    }
    return out;
  }
  const auto authorityStart = scheme + 3;
  // The user information runs to the last '@': a password written without percent-encoding may
  // hold any delimiter, '@', '/', '?' and '#' included, which libpq would misread. Masking a
  // little too much (an '@' in the query) is better than printing a password.
  std::string out = url;
  if (const auto at = url.rfind('@'); at != std::string::npos && at >= authorityStart) {
    const auto colon = url.find(':', authorityStart);
    if (colon < at) out = url.substr(0, colon + 1) + "***" + url.substr(at);
  }
  // What libpq cannot read, nothing here can mask reliably.
  if (!parseConninfo(out)) return url.substr(0, authorityStart) + "***";
  // Parameters are masked as libpq reads their names, percent-encoded ones included.
  if (const auto queryStart = out.find('?', authorityStart); queryStart != std::string::npos) {
    std::string query;
    std::size_t pos = queryStart + 1;
    while (pos <= out.size()) {
      const auto end = std::min(out.find('&', pos), out.size());
      const std::string_view parameter = std::string_view(out).substr(pos, end - pos);
      const auto eq = parameter.find('=');
      if (!query.empty()) query += '&';
      query += secretParameter(parameter) ? std::string(parameter.substr(0, eq)) + "=***" : std::string(parameter);
      pos = end + 1;
    }
    out = out.substr(0, queryStart + 1) + query;
  }
  return out;
}

namespace {

// Pieces shorter than this could be any word of a message: masked only where they stand alone.
constexpr std::size_t kWordPiece = 4;

void replaceAll(std::string& text, const std::string& secret, bool asWord) {
  const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (auto at = text.find(secret); at != std::string::npos;) {
    const auto end = at + secret.size();
    if (asWord && ((at > 0 && isWordChar(text[at - 1])) || (end < text.size() && isWordChar(text[end])))) {
      at = text.find(secret, at + 1);
      continue;
    }
    text.replace(at, secret.size(), "***");
    at = text.find(secret, at + 3);
  }
}

}  // namespace

UrlSecrets urlSecrets(const std::string& url) {
  UrlSecrets out;
  if (url.starts_with("sqlite:")) return out;
  const auto add = [&out](std::string secret) {
    if (!secret.empty()) (secret.size() < kWordPiece ? out.asWords : out.anywhere).push_back(std::move(secret));
  };
  if (const Options options = parseConninfo(url))
    for (const auto* o = options.get(); o->keyword != nullptr; ++o)
      if (o->val != nullptr && isSecret(*o)) add(o->val);
  // A password written as it is runs from the user's ':' to the last '@'; libpq reads it only up
  // to its first delimiter and takes the rest for the host and what follows ("could not translate
  // host name "cr3t@db""), so each piece between delimiters is a secret too.
  if (const auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto at = url.rfind('@');
    const auto colon = url.find(':', start);
    if (at != std::string::npos && colon < at) {
      const std::string password = url.substr(colon + 1, at - colon - 1);
      add(password);
      for (std::size_t from = 0; from < password.size();) {
        const auto cut = std::min(password.find_first_of("@/?#:&=", from), password.size());
        if (cut - from < password.size()) add(password.substr(from, cut - from));
        from = cut + 1;
      }
    }
  }
  // The longest first, so no part of a secret is left beside a shorter one's mask.
  for (auto* list : {&out.anywhere, &out.asWords})
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string maskSecrets(std::string text, const UrlSecrets& secrets) {
  for (const auto& s : secrets.anywhere) replaceAll(text, s, false);
  for (const auto& s : secrets.asWords) replaceAll(text, s, true);
  return text;
}

net::Time timeFromNanos(std::int64_t nanos) {
  std::int64_t seconds = nanos / 1000000000;
  std::int64_t rest = nanos % 1000000000;
  if (rest < 0) rest += 1000000000, --seconds;
  return net::timeFromUnix(seconds, static_cast<std::int32_t>(rest));
}

}  // namespace quarlo::server
