#include "server/endpoints/router.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "server/endpoints/records.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace {

constexpr std::string_view kUploadPrefix = "/sub-";
constexpr std::string_view kUploadSuffix = "/ip";
constexpr std::string_view kListPrefix = "/sub/";
constexpr std::string_view kClientPrefix = "QUARLO/";
// Subscription codes: 24 random bytes (192 bits) as hex, so they cannot be guessed or walked.
// Hex cannot spell an error marker by accident.
constexpr std::size_t kCodeBytes = 24;

bool isUploadPath(std::string_view path) {
  return path.size() > kUploadPrefix.size() + kUploadSuffix.size() && path.starts_with(kUploadPrefix) &&
         path.ends_with(kUploadSuffix);
}

// The client reads a different error member on two endpoints.
std::string_view errorKey(std::string_view path) {
  if (path == "/locations") return "locations-err";
  if (path == "/version") return "error";
  return "err";
}

Reply json(std::string body) { return {200, std::string(kJson), std::move(body), {}, nullptr}; }
Reply text(std::string body) { return {200, std::string(kText), std::move(body), {}, nullptr}; }
Reply failure(std::string_view path, int status, std::string_view message, std::string note = {}) {
  return {status, std::string(kJson), errorEnvelope(errorKey(path), message), std::move(note), nullptr};
}
// 503: the database is down, stuck or busy, which a later try may find otherwise.
Reply storageFailure(std::string_view path, std::string detail) {
  return failure(path, 503, "the server's database is unavailable", std::move(detail));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool decimal(std::string_view s, std::int64_t limit, std::int64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

}  // namespace

Expected<CandidateFilter> parseCandidateQuery(std::string_view query) {
  std::optional<std::string> asn, port, iata;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return fail("malformed query: bad percent-encoding");
    std::optional<std::string>* slot = *name == "ASN"    ? &asn
                                       : *name == "Port" ? &port
                                       : *name == "IATA" ? &iata
                                                         : nullptr;
    if (slot == nullptr) continue;  // other parameters (cache breakers) change nothing
    if (slot->has_value()) return fail("malformed query: " + *name + " is given more than once");
    *slot = std::move(*value);
  }
  if (!asn || !port || !iata) return fail("malformed query: ASN, Port and IATA are all required");
  CandidateFilter f;
  if (!decimal(*asn, 4294967295LL, f.asn)) return fail("malformed query: ASN must be a number from 0 to 4294967295");
  if (!decimal(*port, 65535, f.port)) return fail("malformed query: Port must be a number from 0 to 65535");
  bool code = iata->size() == 3;
  for (char c : *iata) code = code && c >= 'A' && c <= 'Z';
  if (*iata != "0" && !code) return fail("malformed query: IATA must be 0 or three capital letters");
  f.iata = *iata;
  return f;
}

std::shared_ptr<const std::string> ReplyCache::find(const std::string& key, std::int64_t version) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || it->second->version != version) {
    metrics().cacheMiss();
    return nullptr;
  }
  metrics().cacheHit();
  order_.splice(order_.begin(), order_, it->second);
  return it->second->body;
}

void ReplyCache::erase(Order::iterator it) {
  cost_ -= cost(it->key, *it->body);
  index_.erase(it->key);
  order_.erase(it);
}

void ReplyCache::put(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> body) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) erase(it->second);
  const std::size_t need = cost(key, *body);
  if (need <= budget_ && maxEntries_ > 0) {
    while (!order_.empty() && (cost_ + need > budget_ || order_.size() >= maxEntries_)) erase(std::prev(order_.end()));
    order_.push_front(Entry{key, version, std::move(body)});
    index_.emplace(key, order_.begin());
    cost_ += need;
  }
  metrics().cacheSize(cost_, order_.size());
}

std::size_t ReplyCache::costBytes() const {
  std::lock_guard lock(mu_);
  return cost_;
}

std::size_t ReplyCache::entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// The version is read before the rows: a reply is never labelled newer than its content, so a
// reply rendered while an import commits is replaced on the next request. `render` gives
// nothing only for the location table, before one is imported.
template <class Render>
Reply Router::catalogue(std::string_view path, const std::string& key, Render render) const {
  auto version = store_.catalogueVersion();
  if (!version) return storageFailure(path, version.error());
  auto body = cache_.find(key, version.value());
  if (!body) {
    Expected<std::optional<std::string>> rendered = render();
    if (!rendered) return storageFailure(path, rendered.error());
    if (!rendered.value()) return failure(path, 404, "no location table has been imported");
    body = std::make_shared<const std::string>(std::move(*rendered.value()));
    cache_.put(key, version.value(), body);
  }
  Reply reply = json("");
  reply.shared = std::move(body);
  return reply;
}

Reply Router::handle(const Request& r) const {
  const std::string_view target = r.target;
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  // The server race probes with a browser's User-Agent and proxy clients fetch subscriptions
  // with their own: only the API endpoints are tied to the client token.
  if (config_.clientToken && path != "/ping" && !path.starts_with(kListPrefix)) {
    const std::string_view ua = r.userAgent;
    const bool ok =
        ua.starts_with(kClientPrefix) && sameDigest(sha256(ua.substr(kClientPrefix.size())), *config_.clientToken);
    if (!ok) return failure(path, 403, "this server answers only quarlo clients");
  }

  if (isUploadPath(path)) {
    if (r.method != "POST") return failure(path, 405, "use POST to upload a subscription");
    return upload(r, path.substr(kUploadPrefix.size(), path.size() - kUploadPrefix.size() - kUploadSuffix.size()));
  }
  if (r.method != "GET") return failure(path, 405, "method not allowed");

  if (path == "/ping") return text("pong");
  if (path == "/version") return json(encodeVersion(config_.major, config_.minor, config_.patch));
  if (path == "/speed") return text(config_.speedTarget);
  if (path == "/tcpurl") return text(config_.tcpTarget);
  if (path == "/as" || path == "/port") {
    return catalogue(path, std::string(path), [&]() -> Expected<std::optional<std::string>> {
      auto v = path == "/as" ? store_.asns() : store_.ports();
      if (!v) return v.failure();
      return std::optional<std::string>(encodeIntegers(v.value()));
    });
  }
  if (path == "/iata") {
    return catalogue(path, "/iata", [&]() -> Expected<std::optional<std::string>> {
      auto v = store_.iatas();
      if (!v) return v.failure();
      return std::optional<std::string>(encodeStrings(v.value()));
    });
  }
  if (path == "/ip") return candidates(query);
  // Megabytes that every client fetches: served from one shared copy, not read per request.
  if (path == "/locations") return catalogue(path, "/locations", [&] { return store_.locations(); });
  if (path.starts_with(kListPrefix)) return subscriptionList(path.substr(kListPrefix.size()));
  return failure(path, 404, "no such endpoint");
}

Reply Router::candidates(std::string_view query) const {
  auto filter = parseCandidateQuery(query);
  if (!filter) return failure("/ip", 400, filter.error());
  const auto& f = filter.value();
  const std::string key = "/ip " + std::to_string(f.asn) + " " + std::to_string(f.port) + " " + f.iata;
  return catalogue("/ip", key, [&]() -> Expected<std::optional<std::string>> {
    auto list = store_.candidates(f);
    if (!list) return list.failure();
    return std::optional<std::string>(encodeCandidates(list.value()));
  });
}

Reply Router::upload(const Request& r, std::string_view token) const {
  const std::string_view path = "/sub-/ip";
  if (!config_.subToken) return failure(path, 503, "subscriptions are not enabled on this server");
  // Digests of equal length, compared in constant time: the reply time tells nothing about
  // how much of a guessed token was right.
  if (!sameDigest(sha256(token), *config_.subToken)) return failure(path, 403, "unknown subscription token");

  // The token is the same in every copy of a build: it says "a quarlo client", not who. Each
  // uploader gets a record of its own, keyed by the address it uploads from.
  auto uploader = clientAddress(r.peer, r.forwardedFor, config_.trustedProxies);
  if (!uploader) return failure(path, 400, uploader.error());
  auto list = addressListFromUpload(r.body, config_.subMaxEntries);
  if (!list) return failure(path, 400, list.error());
  SubscriptionUpdate update{std::move(uploader.value()), std::move(list.value()), randomUuid(), randomHex(kCodeBytes),
                            nowNanos()};
  auto saved = store_.saveSubscription(update);
  if (!saved) return storageFailure(path, saved.error());
  return json(encodeSubInfo(saved.value()));
}

Reply Router::subscriptionList(std::string_view code) const {
  const std::string_view path = kListPrefix;
  bool wellFormed = code.size() == 2 * kCodeBytes;
  for (char c : code) wellFormed = wellFormed && hexValue(c) >= 0 && !(c >= 'A' && c <= 'F');
  if (!wellFormed) return failure(path, 404, "no subscription with this code");
  auto list = store_.subscriptionList(std::string(code));
  if (!list) return storageFailure(path, list.error());
  if (!list.value()) return failure(path, 404, "no subscription with this code");
  return text(std::move(*list.value()));
}

bool usesStore(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/as" || path == "/port" || path == "/iata" || path == "/ip" || path == "/locations" ||
         isUploadPath(path) || path.starts_with(kListPrefix);
}

Reply errorReply(std::string_view target, int status, std::string_view message) {
  return failure(target.substr(0, target.find('?')), status, message);
}

std::string_view endpointLabel(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  static constexpr std::string_view kFixed[] = {"/ping", "/version", "/as",     "/port",     "/iata",
                                                "/ip",   "/speed",   "/tcpurl", "/locations"};
  for (std::string_view fixed : kFixed)
    if (path == fixed) return fixed;
  if (isUploadPath(path)) return kUploadEndpoint;
  if (path.starts_with(kListPrefix)) return "/sub/{code}";
  return "other";
}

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
  for (unsigned char c : masked) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Status checkTarget(std::string_view s) {
  if (s.empty()) return fail("must not be empty");
  if (s.find("://") != std::string_view::npos)
    return fail("must not carry a scheme: the client adds http:// or https://");
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return fail("must not contain white space or control characters");
  if (s.find("err") != std::string_view::npos)
    return fail("must not contain the letters \"err\": clients take such a reply for an error");
  return {};
}

}  // namespace quarlo::server
