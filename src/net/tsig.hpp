#pragma once
// Transaction signatures (TSIG, RFC 8945): the shared key, the key files it comes in, and the
// signing and checking of DNS messages with it.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/dns.hpp"
#include "net/expected.hpp"

namespace quarlo::net::dns {

// How far apart (seconds) the signer's and the checker's clocks may be.
inline constexpr std::uint16_t kTsigFudge = 300;

struct TsigKey {
  std::string name;       // absolute, lower case: "update-key."
  std::string algorithm;  // absolute, lower case: "hmac-sha256."
  std::string secret;     // the shared secret's octets; never shown anywhere
};

// Reads a key in BIND's key-file form (`key "NAME" { algorithm hmac-sha256; secret "BASE64"; };`)
// or in the form Knot's `keymgr -t` prints (YAML: `key:` / `- id: NAME` / `algorithm:` /
// `secret:`). Algorithms: hmac-sha1, -sha224, -sha256, -sha384, -sha512. The file must hold
// exactly one key. The error names the line and what is wrong with it, never the secret.
Expected<TsigKey> parseTsigKey(std::string_view text);

// Key files are a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

struct KeyFile {
  TsigKey key;
  unsigned mode = 0;  // the file's permission bits
  // Group or others may read or write it: the secret is not the owner's alone.
  bool openToOthers() const { return (mode & 077) != 0; }
};

struct KeyFileFailure {
  bool readable = false;  // the file was read but holds no usable key
  std::string text;       // "open PATH: ..." or the parser's complaint
};

Expected<KeyFile, KeyFileFailure> readTsigKeyFile(const std::string& path);

struct SignedMessage {
  std::string wire;  // the message with its TSIG record appended
  std::string mac;   // the MAC, which the reply's MAC covers
};

// Signs `message` (which must have a header): the MAC covers `requestMac` when signing a reply to
// a signed request, then the message as given, then the TSIG variables (key name, class ANY, TTL
// 0, algorithm, `timeSigned`, fudge, `error` and `other`).
Expected<SignedMessage> signMessage(std::string_view message, const TsigKey& key, std::uint64_t timeSigned,
                                    std::string_view requestMac = {}, std::uint16_t error = 0,
                                    std::string_view other = {});

// The TSIG record that ends `decoded` (the decoding of `wire`), or null when it has none. A TSIG
// record anywhere else makes the message malformed, which the error says.
Expected<const Record*> findTsig(const Message& decoded);

// Checks that `tsig` (from findTsig) is a signature of `wire` by `key`, as a reply to a request
// whose MAC was `requestMac` (empty for a request). Only the MAC is checked: the caller judges
// the time and the error field.
Status verifyTsig(std::string_view wire, const Record& tsig, const TsigKey& key, std::string_view requestMac = {});

}  // namespace quarlo::net::dns
