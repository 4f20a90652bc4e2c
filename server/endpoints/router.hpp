#pragma once
// What each endpoint answers. Plain structs in and out, so the HTTP front stays a thin layer
// and every endpoint can be exercised without a socket.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/expected.hpp"
#include "server/endpoints/client_address.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

struct ServiceConfig {
  std::string speedTarget;                       // "/speed": host and path, no scheme
  std::string tcpTarget;                         // "/tcpurl": host, optionally a path, no scheme
  std::int64_t major = 0, minor = 0, patch = 0;  // "/version": the latest release
  std::optional<Digest> subToken;                // none: uploads are refused
  std::optional<Digest> clientToken;             // set: API requests must carry "QUARLO/<token>"
  std::size_t subMaxEntries = 1000;
  // Reverse proxies whose X-Forwarded-For names the client; nobody else's is believed.
  std::vector<AddressRange> trustedProxies;
};

struct Request {
  std::string method;
  std::string target;  // origin form: path and query
  std::string body;
  std::string userAgent;
  std::string peer;          // the connection's remote address (an IP literal)
  std::string forwardedFor;  // X-Forwarded-For values, comma-joined in arrival order
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string note;                           // for the server's own log only (a storage failure's detail), never sent
  std::shared_ptr<const std::string> shared;  // when set, sent instead of `body` (a cached reply, not copied)
  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(body); }
};

// Catalogue replies as rendered for one catalogue version. A full candidate list is megabytes
// of JSON; most requests ask for the same few filters, so each is rendered once per import.
// Each entry is charged what it really costs (key, bookkeeping, body) and the entries are
// counted too, so millions of tiny replies to distinct filters cannot fill memory either; the
// least recently used make room. A reply dearer than the whole budget is not kept at all.
class ReplyCache {
 public:
  static constexpr std::size_t kBudgetBytes = 64u << 20;
  static constexpr std::size_t kMaxEntries = 100'000;
  // What an entry costs beyond its key and body: hash and list nodes, the shared body's control
  // block and string header, allocator rounding.
  static constexpr std::size_t kEntryOverhead = 192;

  explicit ReplyCache(std::size_t budgetBytes = kBudgetBytes, std::size_t maxEntries = kMaxEntries)
      : budget_(budgetBytes), maxEntries_(maxEntries) {}
  std::shared_ptr<const std::string> find(const std::string& key, std::int64_t version);
  void put(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> body);
  std::size_t costBytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    std::string key;
    std::int64_t version;
    std::shared_ptr<const std::string> body;
  };
  using Order = std::list<Entry>;  // most recently used first
  static std::size_t cost(const std::string& key, const std::string& body) {
    return 2 * key.size() + body.size() + kEntryOverhead;  // the key is held by the entry and the index
  }
  void erase(Order::iterator it);

  const std::size_t budget_, maxEntries_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  std::size_t cost_ = 0;
};

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

class Router {
 public:
  Router(ServiceConfig config, Store& store) : config_(std::move(config)), store_(store) {}
  // Safe to call from several threads at once.
  Reply handle(const Request& request) const;

 private:
  template <class Render>
  Reply catalogue(std::string_view path, const std::string& key, Render render) const;
  Reply candidates(std::string_view query) const;
  Reply upload(const Request& request, std::string_view token) const;
  Reply subscriptionList(std::string_view code) const;

  ServiceConfig config_;
  Store& store_;
  mutable ReplyCache cache_;
};

// Whether answering the target may wait on the database. The others (/ping, /version, the
// targets, refusals) are answered at once, also while the database is stuck.
bool usesStore(std::string_view target);

// The error reply for the target's endpoint, in the envelope its clients read.
Reply errorReply(std::string_view target, int status, std::string_view message);

// The endpoint a request target addresses, as a metrics label: the path of a fixed endpoint,
// kUploadEndpoint and "/sub/{code}" for the two that carry a secret in the path, "other" for the
// rest. A small fixed set, whatever clients send.
std::string_view endpointLabel(std::string_view target);
// The label of requests that could not be read (malformed, too large).
inline constexpr std::string_view kInvalidRequest = "invalid";

// "/ip" query: ASN, Port and IATA each exactly once; "0" leaves a column open.
Expected<CandidateFilter> parseCandidateQuery(std::string_view query);

// The target with the secrets it may carry (the upload token, subscription codes) masked, and
// control bytes escaped, for the access log.
std::string loggableTarget(std::string_view target);

// A "/speed" or "/tcpurl" text the client can use: no scheme, no white space, and nothing that
// clients would take for an error reply.
Status checkTarget(std::string_view text);

}  // namespace quarlo::server
