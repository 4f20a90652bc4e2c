#include "server/front/access_log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "server/endpoints/endpoint.hpp"
#include "server/endpoints/query.hpp"

namespace quarlo::server {

namespace {
constexpr std::string_view kCutMark = "...";
}  // namespace

std::string loggableTarget(std::string_view target) {
  // A secret may arrive in any spelling of the target (absolute form, percent-encoded, a
  // trailing slash, a query): whatever follows "/sub-" or "/sub/" in the decoded path is
  // never logged, whether or not the router would take it for an upload or a list.
  const std::string_view rawPath = target.substr(0, target.find('?'));
  const std::string path = formDecode(rawPath).value_or(std::string(rawPath));
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto upload = lower.find(kUploadPrefix), list = lower.find(kListPrefix);
  const auto secret = std::min(upload, list);
  std::string masked;
  if (secret == std::string::npos) {
    // The path names no secret, but a query may still spell out an upload path with its token.
    const auto inQuery = target.find(kUploadPrefix);
    masked = inQuery == std::string_view::npos ? std::string(target)
                                               : std::string(target.substr(0, inQuery + kUploadPrefix.size())) + "***";
  } else if (secret == upload)
    masked = path.substr(0, secret) + std::string(kUploadPrefix) + "***" +
             (lower.ends_with(kUploadSuffix) ? std::string(kUploadSuffix) : "");
  else masked = path.substr(0, secret) + std::string(kListPrefix) + "***";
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
