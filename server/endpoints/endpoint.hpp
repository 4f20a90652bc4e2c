#pragma once
// The endpoints of the API, each declared once in one table (endpoints.cpp): what it answers,
// how, and everything the router and the HTTP front need to know about it. Adding an endpoint
// means one entry there and its handler.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/forms.hpp"

namespace quarlo::server {

struct Request {
  std::string method;
  std::string target;  // origin form: path and query
  std::string body;
  std::string userAgent;
  std::string peer;          // the connection's remote address (an IP literal)
  std::string forwardedFor;  // X-Forwarded-For values, comma-joined in arrival order
  std::string host;          // the Host header, as sent
  bool tls = false;          // arrived on an https:// listener
};

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string note;                           // for the server's own log only (a storage failure's detail), never sent
  std::shared_ptr<const std::string> shared;  // when set, sent instead of `body` (a cached reply, not copied)
  std::vector<std::pair<std::string, std::string>> headers = {};  // sent besides Content-Type
  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(body); }
};

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

// The two endpoints that carry a secret in the path: the upload ("/sub-TOKEN/ip") and the
// subscription list ("/sub/CODE").
inline constexpr std::string_view kUploadPrefix = "/sub-";
inline constexpr std::string_view kUploadSuffix = "/ip";
inline constexpr std::string_view kListPrefix = "/sub/";
// The page where a user turns the code into a subscription. It is no secret, and clear of both
// prefixes above.
inline constexpr std::string_view kPagePath = "/subscribe";
// Its form posts one code: a few dozen bytes, with room for what browsers add.
inline constexpr std::size_t kPageBodyLimit = 4096;

// Methods an endpoint answers, as a set of bits.
enum Method : unsigned { kGet = 1, kPost = 2 };

struct Service;
struct Endpoint;

// One request as its handler sees it.
struct Call {
  const Request& request;
  const Endpoint& endpoint;
  std::string_view part;   // what the path holds between the endpoint's prefix and suffix
  std::string_view query;  // after the '?', empty when there is none
};

using Handler = Reply (*)(const Service& service, const Call& call);
// A check made before the request's body is read: a refusal here is answered with the body unread.
using Gate = std::optional<Reply> (*)(const Service& service, const Call& call);

struct Endpoint {
  // The whole path; with `prefix`, what the path starts with, and `suffix` what it then ends
  // with (after the prefix, not overlapping it). The part between them may be empty.
  std::string_view path;
  bool prefix = false;
  std::string_view suffix = {};
  unsigned methods = kGet;
  // Answering may wait on the database: answered on a worker, never on the event loop.
  bool usesStore = false;
  // Reads a request body; a request with a body to any other endpoint is refused unread (413).
  bool takesBody = false;
  // The largest body it takes; 0: the server's own limit (-max-body).
  std::size_t bodyLimit = 0;
  // The member of its error replies that carries the text, the one its clients read.
  std::string_view errorMember = model::kErrorMember;
  // The endpoint in the metrics: a small fixed set, whatever clients send, with no secret in it.
  std::string_view label;
  // When the server has a client token, only requests that carry it are answered.
  bool needsClientToken = true;
  Handler handler = nullptr;
  // Besides the client token and the method, what must hold before the body is read.
  Gate gate = nullptr;

  // The part of `path` between prefix and suffix (empty for a whole path); none when `path` is
  // not this endpoint's.
  std::optional<std::string_view> match(std::string_view path) const;
};

// Every endpoint, in the order they are matched.
std::span<const Endpoint> endpoints();
// What answers the paths no endpoint has: 404, counted as "other".
const Endpoint& unknownEndpoint();
// The endpoint of a request target (path and query), or unknownEndpoint().
const Endpoint& endpointFor(std::string_view target);

// The status of the reply that says a catalogue reply is not rendered yet and was not rendered
// here: ask again where rendering is allowed. Never sent.
inline constexpr int kNotRendered = 0;

// The error reply of an endpoint, in the member its clients read.
Reply errorReply(const Endpoint& endpoint, int status, std::string_view message, std::string note = {});

}  // namespace quarlo::server
