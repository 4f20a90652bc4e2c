// DNS replies from resolvers we do not control: the message decoder and the SRV path from wire
// bytes to the endpoint texts the race connects to.
#include <cctype>
#include <optional>
#include <string>

#include "func/srv.hpp"
#include "func/srv_lookup.hpp"
#include "fuzz_check.hpp"
#include "net/dns.hpp"
#include "net/url.hpp"

namespace dns = quarlo::net::dns;
using quarlo::fuzz::check;

namespace {

// Wire octets of a name in presentation form ("\." and "\DDD" stand for one octet each), worked
// out independently of the decoder; none when the text is not a well-formed presentation name.
std::optional<std::size_t> wireOctets(const std::string& name) {
  if (name == ".") return 1;
  if (name.empty() || name.back() != '.') return std::nullopt;
  std::size_t octets = 1, label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.') {
      if (label == 0 || label > 63) return std::nullopt;
      octets += 1 + label;
      label = 0;
      continue;
    }
    if (name[i] == '\\') {
      if (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        if (i + 3 >= name.size()) return std::nullopt;
        i += 3;
      } else {
        ++i;
      }
    }
    ++label;
  }
  return octets;
}

void checkName(const std::string& name) {
  const auto octets = wireOctets(name);
  check(octets.has_value(), "a decoded name is a well-formed presentation name");
  check(*octets <= dns::kMaxNameOctets, "a decoded name is within 255 octets");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto wire = quarlo::fuzz::text(data, size);
  if (const auto message = dns::decodeMessage(wire)) {
    for (const auto& q : message->questions) checkName(q.name);
    for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
      for (const auto& r : *section) {
        checkName(r.name);
        if (r.type != dns::kTypeSRV) continue;
        checkName(r.srv.target);
        // A host name (the only kind the SRV path accepts) goes back into a query unchanged.
        if (!quarlo::func::isHostName(r.srv.target) || r.srv.target == ".") continue;
        const auto query = dns::encodeQuery(0x1234, r.srv.target, dns::kTypeSRV, dns::kClassIN);
        check(query.has_value(), "a decoded SRV target encodes into a query");
        const auto again = dns::decodeMessage(*query);
        check(again.has_value(), "the re-encoded query decodes");
        check(again->questions.size() == 1 && again->questions[0].name == r.srv.target,
              "the re-encoded query asks for the same name");
      }
    }
  }
  if (const auto entries = quarlo::func::srvFromSystemReply(wire)) {
    for (const auto& entry : *entries) {
      const auto srv = quarlo::func::srvFromEntry(entry);
      const std::string text = srv.String();
      const auto url = quarlo::net::parseUrl(text);
      // The root target "." (RFC 2782: no service at this name) maps to an empty host; its text
      // must then be refused as a URL rather than name some other host.
      if (srv.Host.empty()) {
        check(entry.Target == "." && !url.has_value(), "only the root target gives an endpoint without a host");
        continue;
      }
      check(url.has_value(), "every endpoint text from an SRV answer parses as a URL");
      check(url->host == srv.Host, "the endpoint's host is the one the entry names");
      check(url->port == entry.Port || entry.Port == 0, "the endpoint keeps the record's port");
    }
  }
  return 0;
}
