// URLs from the command line, the API server (download and trace targets) and SRV answers.
#include <string>

#include "fuzz_check.hpp"
#include "net/url.hpp"

using quarlo::fuzz::check;

namespace {

bool clean(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = quarlo::net::parseUrl(quarlo::fuzz::text(data, size));
  if (!url) return 0;
  // What goes into the request line and the Host header: no byte there can end a header early.
  check(!url->host.empty(), "a parsed URL has a host");
  check(clean(url->host) && clean(url->authority) && clean(url->target),
        "host, authority and target hold no control bytes or blanks");
  check(!url->target.empty() && url->target[0] == '/', "the request target is in origin form");
  check(url->target.find('#') == std::string::npos, "the fragment never reaches the request");
  check(url->authority.find(url->host) != std::string::npos, "the Host header names the host");
  check(url->tls == (url->scheme == "https" || url->scheme == "wss"), "TLS follows the scheme");
  // Written back from its parts, the URL reads the same.
  const auto again = quarlo::net::parseUrl(url->scheme + "://" + url->authority + url->target);
  check(again.has_value(), "a URL rebuilt from its parts parses");
  check(again->host == url->host && again->port == url->port && again->target == url->target &&
            again->authority == url->authority && again->tls == url->tls,
        "a URL rebuilt from its parts gives the same parts");
  return 0;
}
