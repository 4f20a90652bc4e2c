#include "server/front/access_log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "server/endpoints/endpoint.hpp"
#include "server/endpoints/query.hpp"

namespace quarlo::server {

namespace {

constexpr std::string_view kCutMark = "...";

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the secret starts in a decoded, lower-cased text, and the prefix that names it.
std::pair<std::size_t, std::string_view> findSecret(std::string_view lower) {
  const auto upload = lower.find(kUploadPrefix), list = lower.find(kListPrefix);
  return upload <= list ? std::pair{upload, kUploadPrefix} : std::pair{list, kListPrefix};
}

}  // namespace

std::string loggableTarget(std::string_view target) {
  // A secret may arrive in any spelling of the target (absolute form, percent-encoded, a
  // trailing slash, upper case, a query): whatever follows "/sub-" or "/sub/" in the decoded
  // path or query is never logged, whether or not the router would take it for an upload or a list.
  const auto q = target.find('?');
  const std::string_view rawPath = target.substr(0, q);
  const std::string path = formDecodeLenient(rawPath);
  const std::string lower = lowered(path);
  std::string masked(target);
  if (const auto [secret, prefix] = findSecret(lower); secret != std::string::npos) {
    masked = path.substr(0, secret) + std::string(prefix) + "***" +
             (prefix == kUploadPrefix && lower.ends_with(kUploadSuffix) ? std::string(kUploadSuffix) : "");
  } else if (q != std::string_view::npos && lower.starts_with(kPagePath)) {
    // The page takes its code from a form or the fragment; one typed into its query is a secret too.
    masked = std::string(rawPath) + "?***";
  } else if (q != std::string_view::npos) {
    // The path names no secret, but a query may still spell out an upload or list path.
    const std::string query = formDecodeLenient(target.substr(q + 1));
    if (const auto [inQuery, queryPrefix] = findSecret(lowered(query)); inQuery != std::string::npos)
      masked = std::string(rawPath) + "?" + query.substr(0, inQuery) + std::string(queryPrefix) + "***";
  }
  std::string out;
  std::size_t cut = 0;  // the last end of an escape where the mark still fits
  for (unsigned char c : masked) {
    char piece[8] = {static_cast<char>(c), '\0'};
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') std::snprintf(piece, sizeof piece, "\\x%02x", c);
    out += piece;
    if (out.size() > kMaxLoggedTarget) return out.substr(0, cut) + std::string(kCutMark);
    if (out.size() <= kMaxLoggedTarget - kCutMark.size()) cut = out.size();
  }
  return out;
}

}  // namespace quarlo::server
