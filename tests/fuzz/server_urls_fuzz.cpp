// Server start-up texts: the listen URLs and the database URL, whose password must never reach
// a message or a log line.
#include <string>

#include "fuzz_check.hpp"
#include "server/endpoints/records.hpp"
#include "server/front/http_front.hpp"
#include "server/store/store.hpp"

using quarlo::fuzz::check;
namespace server = quarlo::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(quarlo::fuzz::text(data, size));

  const auto listen = server::parseListenUrl(text);
  if (listen) {
    // An IPv6 address may carry its zone ("fe80::1%eth0"); the address before it is canonical.
    const std::string& address = listen.value().address;
    const std::string bare = address.substr(0, address.find('%'));
    check(server::canonicalIp(bare) == bare && (bare == address || bare.find(':') != std::string::npos),
          "a listen address is an IP literal");
    check(text.starts_with(listen.value().tls ? "https://" : "http://"), "TLS follows the scheme");
  }

  // Whatever the input, redaction gives one line.
  const std::string redacted = server::redactDatabaseUrl(text);
  check(!quarlo::fuzz::hasLineBreak(redacted) || quarlo::fuzz::hasLineBreak(text), "redaction adds no line break");

  // The input split at its first NUL into a user and a password, put into a connection URL.
  const auto nul = text.find('\0');
  if (nul == std::string::npos) return 0;
  const std::string user = text.substr(0, nul), password = text.substr(nul + 1);
  for (const std::string scheme : {"postgresql://", "postgres://"}) {
    const std::string before = scheme + user + ":", after = "@db.example:5432/quarlo";
    const std::string url = before + password + after;
    const std::string shown = server::redactDatabaseUrl(url);
    const auto checked = server::checkDatabaseUrl(url);
    if (!checked)
      check(checked.error().find(password) == std::string::npos || password.empty(), "no message holds the password");
    // Only meaningful when the password is not also part of the rest of the URL or of the mask.
    if (password.empty() || (before + "***" + after).find(password) != std::string::npos) continue;
    if (user.find_first_of(":@/?#") != std::string::npos) continue;  // the password is then elsewhere
    check(shown.find(password) == std::string::npos, "the password never appears in the redacted URL");
  }
  return 0;
}
