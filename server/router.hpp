#pragma once
// What each endpoint answers. Plain structs in and out, so the HTTP front stays a thin layer
// and every endpoint can be exercised without a socket.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "server/secrets.hpp"
#include "server/store.hpp"

namespace quarlo::server {

struct ServiceConfig {
  std::string speedTarget;  // "/speed": host and path, no scheme
  std::string tcpTarget;    // "/tcpurl": host, optionally a path, no scheme
  std::int64_t major = 0, minor = 0, patch = 0;  // "/version": the latest release
  std::optional<Digest> subToken;                // none: uploads are refused
  std::optional<Digest> clientToken;             // set: API requests must carry "QUARLO/<token>"
  std::size_t subMaxEntries = 1000;
};

struct Request {
  std::string method;
  std::string target;  // origin form: path and query
  std::string body;
  std::string userAgent;
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string note;  // for the server's own log only (a storage failure's detail), never sent
};

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

class Router {
 public:
  Router(ServiceConfig config, Store& store) : config_(std::move(config)), store_(store) {}
  // Safe to call from several threads at once.
  Reply handle(const Request& request) const;

 private:
  Reply candidates(std::string_view query) const;
  Reply upload(const Request& request, std::string_view token) const;
  Reply subscriptionList(std::string_view code) const;

  ServiceConfig config_;
  Store& store_;
};

// "/ip" query: ASN, Port and IATA each exactly once; "0" leaves a column open.
Outcome<CandidateFilter> parseCandidateQuery(std::string_view query);

// The target with the secrets it may carry (the upload token, subscription codes) masked, and
// control bytes escaped, for the access log.
std::string loggableTarget(std::string_view target);

// A "/speed" or "/tcpurl" text the client can use: no scheme, no white space, and nothing that
// clients would take for an error reply.
Err checkTarget(std::string_view text);

}  // namespace quarlo::server
