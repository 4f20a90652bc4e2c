// Replies from the authoritative server we update: the decoder, the TSIG record's place and
// fields, and the judgement of a reply to a known signed request (Knot's kdig query for
// edge.lab.test A with the lab key, whose signed answer is in the corpus).
#include <string>

#include "fuzz_check.hpp"
#include "net/dns.hpp"
#include "net/dns_client.hpp"
#include "net/tsig.hpp"

namespace dns = quarlo::net::dns;
using quarlo::fuzz::check;

namespace {

constexpr std::int64_t kSentAt = 0x6b2464bf;

const dns::TsigKey& labKey() {
  static const dns::TsigKey key = *dns::parseTsigKey(
      "key \"lab-key\" { algorithm hmac-sha256; secret \"XDgEZZiazy2auuxxQTnFtdqN67fKFuJ49HIm8aCy6qs=\"; };");
  return key;
}

dns::SentRequest sent() {
  const std::string mac =
      "\x8c\xa9\x53\xd6\xdd\x5d\xf6\x5d\x69\x97\xce\x2d\xf5\x1b\x92\x49\x9b\xa3\xf8\x59\xee\x59"
      "\x51\xaf\xca\x1e\x73\x33\xe4\xea\x26\x27";
  return {0x09b5, 0, {"edge.lab.test.", dns::kTypeA, dns::kClassIN}, mac, kSentAt};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wire(quarlo::fuzz::text(data, size));
  const dns::SentRequest request = sent();
  const auto judged = dns::readReply(wire, request, labKey(), kSentAt);
  const auto decoded = dns::decodeMessage(wire);
  if (judged) {
    check(decoded.has_value(), "an accepted reply decodes");
    check(judged->id == request.id, "an accepted reply answers our ID");
    check(judged->rcode() == dns::kRcodeNoError || judged->rcode() == dns::kRcodeNameError,
          "an accepted reply carries no error");
  }
  if (!decoded) return 0;
  const auto tsig = dns::findTsig(*decoded);
  if (judged) check(tsig.has_value() && *tsig != nullptr, "an accepted reply is signed");
  if (!tsig || *tsig == nullptr) return 0;
  const dns::Record& t = **tsig;
  check(t.offset >= 12 && t.offset < wire.size(), "the TSIG record lies inside the message");
  const bool verified = static_cast<bool>(dns::verifyTsig(wire, t, labKey(), request.mac));
  if (judged) check(verified, "an accepted reply's signature verifies");
  // Signing what the signer signed, with the record's own fields, gives the MAC the check accepts.
  if (t.tsig.fudge != dns::kTsigFudge || dns::canonicalName(t.name) != labKey().name ||
      dns::canonicalName(t.tsig.algorithm) != labKey().algorithm)
    return 0;
  std::string bare = wire.substr(0, t.offset);
  bare[0] = static_cast<char>(t.tsig.originalId >> 8);
  bare[1] = static_cast<char>(t.tsig.originalId & 0xFF);
  const unsigned additional = (static_cast<unsigned char>(bare[10]) << 8 | static_cast<unsigned char>(bare[11])) - 1;
  bare[10] = static_cast<char>(additional >> 8);
  bare[11] = static_cast<char>(additional & 0xFF);
  const auto resigned = dns::signMessage(bare, labKey(), t.tsig.timeSigned, request.mac, t.tsig.error, t.tsig.other);
  check(resigned.has_value(), "a decoded message signs again");
  check((resigned->mac == t.tsig.mac) == verified, "signing and checking agree on the MAC");
  return 0;
}
