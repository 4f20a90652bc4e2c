#pragma once
// What the handlers answer from: the operator's settings, the store, the catalogue held in memory
// and the rendered replies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/endpoints/client_address.hpp"
#include "server/endpoints/live_codes.hpp"
#include "server/endpoints/lookup_limiter.hpp"
#include "server/endpoints/reply_cache.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/store/catalogue.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

struct ServiceConfig {
  std::string speedTarget;                       // "/speed": host and path, no scheme
  std::string tcpTarget;                         // "/tcpurl": host, optionally a path, no scheme
  std::int64_t major = 0, minor = 0, patch = 0;  // "/version": the latest release
  std::optional<Digest> subToken;                // none: uploads are refused
  std::optional<Digest> clientToken;             // set: API requests must carry "QUARLO/<token>"
  std::size_t subMaxEntries = 1000;
  SubscriptionCaps subCaps;
  // Every upload gets a record and code of its own instead of renewing its uploader's.
  bool subPerUpload = false;
  // Reverse proxies whose X-Forwarded-For names the client; nobody else's is believed.
  std::vector<AddressRange> trustedProxies;
  // Where clients reach this server ("https://sub.example.com"), for the feed address the page
  // shows; empty: the scheme and Host of the page's own request.
  std::string publicUrl;
};

struct Service {
  const ServiceConfig& config;
  Store& store;
  const Catalogue& catalogue;
  ReplyCache& cache;
  LookupLimiter& limiter;
  LiveCodes& codes;
  // False on the event loop: a catalogue reply not rendered yet is then left to the render
  // thread (kNotRendered), since a large one takes a second or more.
  bool mayRender = true;
};

}  // namespace quarlo::server
