#include "net/url.hpp"

namespace quarlo::net {

Expected<Url> parseUrl(std::string_view text) {
  const auto bad = [&](const std::string& why) { return fail("parse \"" + std::string(text) + "\": " + why); };
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad("invalid character in URL");
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  std::string scheme(text.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::uint16_t defaultPort;
  if (scheme == "http" || scheme == "ws") defaultPort = 80;
  else if (scheme == "https" || scheme == "wss") defaultPort = 443;
  else return bad("unsupported protocol scheme \"" + scheme + "\"");
  std::string_view rest = text.substr(sep + 3);
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  std::string_view host = authority;
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port after host");
      portText = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return bad("invalid port \"" + std::string(authority.substr(colon)) + "\" after host");
  }
  if (host.empty()) return bad("missing host");
  std::uint32_t port = defaultPort;
  if (!portText.empty()) {
    if (portText.size() > 5) return bad("invalid port");
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return bad("invalid port \":" + std::string(portText) + "\" after host");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return bad("invalid port");
  }
  Url out;
  out.scheme = std::move(scheme);
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(port);
  out.authority = std::string(authority);
  out.target = target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
  out.tls = defaultPort == 443;
  return out;
}

}  // namespace quarlo::net
