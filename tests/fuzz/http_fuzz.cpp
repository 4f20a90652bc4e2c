// The HTTP response reader against an edge or server that answers with arbitrary bytes.
#include <string>

#include "fuzz_check.hpp"
#include "net/http.hpp"
#include "socket_peer.hpp"

using quarlo::fuzz::check;
namespace net = quarlo::net;

namespace {

constexpr std::size_t kBodyCap = 64 * 1024;

// A named coroutine, not a lambda: g++ 12 gives two coroutine lambdas in an extern "C" function
// the same symbol.
net::asio::awaitable<void> exchange(net::tcp::socket socket, bool discard, std::optional<net::HttpResult>& out) {
  net::HttpRequest request;
  request.url = "http://edge.example/cdn-cgi/trace";
  net::ExchangeLimits limits;
  limits.timeout = std::chrono::seconds(5);
  limits.bodyCap = kBodyCap;
  limits.discardBody = discard;
  out = co_await net::pinnedExchange(std::move(socket), std::move(request), limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(quarlo::fuzz::text(data, size));
  // The first byte chooses between keeping and only counting the body, as downloads do.
  const bool discard = size > 0 && (data[0] & 1) != 0;
  std::optional<net::HttpResult> result;
  quarlo::fuzz::runAgainstPeer([&](const std::string&) { return reply; },
                               [&](net::tcp::socket socket) { return exchange(std::move(socket), discard, result); });
  check(result.has_value(), "the exchange completes");
  const auto& partial = *result ? **result : result->error().partial;
  check(partial.body.size() <= kBodyCap, "no more body is held than the cap");
  check(!discard || partial.body.empty(), "a discarded body is not held");
  check(partial.bodyBytes <= size, "no more body is counted than was sent");
  for (const auto& h : partial.headers)
    check(!quarlo::fuzz::hasLineBreak(h.name) && !quarlo::fuzz::hasLineBreak(h.value),
          "header names and values hold no line break");
  if (*result) {
    // Three digits as written: "002" reads as 2.
    check((*result)->status >= 0 && (*result)->status <= 999, "the status has three digits");
    check(discard || (*result)->bodyBytes == (*result)->body.size(), "the counted body is the body held");
  }
  return 0;
}
