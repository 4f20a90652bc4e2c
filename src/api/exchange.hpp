#pragma once
// What every request to the API server shares. The operations differ only in the path, the
// body, how an error reply is recognised and read, and what each failure prints; all of that is
// data handed to the client's one exchange.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/forms.hpp"
#include "net/expected.hpp"
#include "net/http.hpp"
#include "net/json.hpp"

namespace quarlo::api {

// A server that accepts the connection and then says nothing must not hold the caller for ever.
inline constexpr std::chrono::seconds kApiTimeout{30};
// Our largest reply is the candidate list, a few MiB at most; more than this is not a reply of ours.
inline constexpr std::size_t kApiReplyCap = 32u << 20;

inline net::ExchangeLimits apiLimits() {
  net::ExchangeLimits limits;
  limits.timeout = kApiTimeout;
  limits.bodyCap = kApiReplyCap;
  return limits;
}

// What each failure of an operation prints, and which error text it hands back.
struct FailurePolicy {
  bool sayRequest = false;     // the request can't be built: print "请求失败"
  bool sayTransport = false;   // the exchange or the body read failed: print "请求失败"
  bool sayJson = false;        // an error reply or the payload can't be decoded: print "解析JSON失败"
  bool hideTransport = false;  // a failed exchange or body read returns "请求失败", not the transport's text
  bool requireOk = false;      // only status 200 counts; any other fails with "请求失败", silently
};

// One row per group of operations that fail alike, the operations named above it. The version
// lookup has its own row beside it.
// ASNInfo, IATAInfo, Sub
inline constexpr FailurePolicy kCatalogueVoice{
    .sayRequest = true, .sayTransport = true, .sayJson = true, .hideTransport = false, .requireOk = false};
// PortInfo
inline constexpr FailurePolicy kSilentVoice{
    .sayRequest = false, .sayTransport = false, .sayJson = false, .hideTransport = false, .requireOk = false};
// IPInfo
inline constexpr FailurePolicy kCandidateVoice{
    .sayRequest = true, .sayTransport = true, .sayJson = true, .hideTransport = true, .requireOk = false};
// SpeedUrl, TcpUrl, Locations
inline constexpr FailurePolicy kRawTextVoice{
    .sayRequest = false, .sayTransport = true, .sayJson = true, .hideTransport = false, .requireOk = true};

struct Call {
  std::string method = "GET";
  std::string path;  // appended to the endpoint's text form unchanged
  std::optional<std::string> body;
  // A body containing `errorMarker` anywhere is an error reply, read as an object whose
  // string member `errorMember` carries the text.
  std::string_view errorMarker = model::kErrorMember;
  std::string_view errorMember = model::kErrorMember;
  FailurePolicy policy = kCatalogueVoice;
  // Decodes the parsed body into the caller's result; absent when the body is the result.
  std::function<Status(const net::json::bj::value&)> payload;
};

}  // namespace quarlo::api
