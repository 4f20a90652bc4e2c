#include "net/tsig.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "net/os.hpp"

namespace quarlo::net::dns {

namespace {

struct Algorithm {
  std::string_view name;  // as key files and the wire write it, without the final dot
  const EVP_MD* (*digest)();
};

// MD5 is left out on purpose: a key that old should be replaced, not used.
constexpr std::array<Algorithm, 5> kAlgorithms{{{"hmac-sha1", EVP_sha1},
                                                {"hmac-sha224", EVP_sha224},
                                                {"hmac-sha256", EVP_sha256},
                                                {"hmac-sha384", EVP_sha384},
                                                {"hmac-sha512", EVP_sha512}}};

const Algorithm* findAlgorithm(std::string_view absoluteName) {
  for (const auto& a : kAlgorithms)
    if (absoluteName.size() == a.name.size() + 1 && absoluteName.substr(0, a.name.size()) == a.name) return &a;
  return nullptr;
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put48(std::string& out, std::uint64_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 32));
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Strict base64 (RFC 4648): whole quanta, padding only at the end, nothing else.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && i + 2 >= text.size()) v = 0, ++padding;
    else return std::nullopt;
    if (padding > 0 && c != '=') return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  out.resize(out.size() - padding);
  return out;
}

// The pieces of one key, however the file spelled them.
struct KeyFields {
  std::optional<std::string> name, algorithm, secret;
};

Expected<TsigKey> finishKey(const KeyFields& f) {
  if (!f.name) return fail("the key has no name");
  if (!f.algorithm) return fail("the key has no algorithm");
  if (!f.secret) return fail("the key has no secret");
  TsigKey key;
  key.name = canonicalName(*f.name);
  if (!isUpdatableName(*f.name)) return fail("the key's name is not a domain name");
  key.algorithm = canonicalName(*f.algorithm);
  if (findAlgorithm(key.algorithm) == nullptr)
    return fail("algorithm " + *f.algorithm + " is not supported (hmac-sha256 and hmac-sha512 are)");
  auto secret = decodeBase64(*f.secret);
  if (!secret) return fail("the secret is not valid base64");
  key.secret = std::move(*secret);
  return key;
}

std::string at(int line) { return "line " + std::to_string(line) + ": "; }

// BIND's named.conf grammar, as much of it as a key file uses: words, quoted strings, braces,
// semicolons and three kinds of comment.
struct Token {
  std::string text;
  bool quoted = false;
  int line = 1;
};

Expected<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> out;
  int line = 1;
  std::size_t i = 0;
  const auto isWordChar = [](char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' || c == '}' || c == ';' || c == '"' ||
             c == '#');
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line, ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#' || text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return fail(at(line) + "comment without its end");
      line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                          text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 2;
    } else if (c == '{' || c == '}' || c == ';') {
      out.push_back({std::string(1, c), false, line});
      ++i;
    } else if (c == '"') {
      const auto end = text.find('"', i + 1);
      if (end == std::string_view::npos || text.substr(i, end - i).find('\n') != std::string_view::npos)
        return fail(at(line) + "quoted text without its closing quote");
      out.push_back({std::string(text.substr(i + 1, end - i - 1)), true, line});
      i = end + 1;
    } else {
      const std::size_t start = i;
      while (i < text.size() && isWordChar(text[i]) && text.substr(i, 2) != "//" && text.substr(i, 2) != "/*") ++i;
      out.push_back({std::string(text.substr(start, i - start)), false, line});
    }
  }
  return out;
}

Expected<TsigKey> parseBindKey(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return tokens.failure();
  const auto& t = *tokens;
  std::size_t i = 0;
  const auto punct = [&](std::string_view p) { return i < t.size() && !t[i].quoted && t[i].text == p; };
  const auto lineHere = [&] { return i < t.size() ? t[i].line : (t.empty() ? 1 : t.back().line); };
  KeyFields f;
  int keys = 0;
  while (i < t.size()) {
    if (t[i].quoted || t[i].text != "key") return fail(at(t[i].line) + "expected a key statement");
    if (++keys > 1) return fail(at(t[i].line) + "the file holds more than one key; give the tool a file with one");
    ++i;
    if (i >= t.size() || (!t[i].quoted && (t[i].text == "{" || t[i].text == ";" || t[i].text == "}")))
      return fail(at(lineHere()) + "the key statement has no name");
    f.name = t[i++].text;
    if (!punct("{")) return fail(at(lineHere()) + "expected { after the key's name");
    ++i;
    while (!punct("}")) {
      if (i >= t.size()) return fail(at(lineHere()) + "the key statement has no closing }");
      const Token& field = t[i++];
      if (i >= t.size() || punct(";") || punct("{") || punct("}"))
        return fail(at(field.line) + "a key field without its value");
      const std::string value = t[i++].text;
      if (!punct(";")) return fail(at(lineHere()) + "expected ; after a key field");
      ++i;
      if (field.text == "algorithm") f.algorithm = value;
      else if (field.text == "secret") f.secret = value;
      else return fail(at(field.line) + "unknown key field (only algorithm and secret belong here)");
    }
    ++i;
    if (!punct(";")) return fail(at(lineHere()) + "expected ; after the key statement");
    ++i;
  }
  if (keys == 0) return fail("the file holds no key");
  return finishKey(f);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// Knot's configuration form of a key, as `keymgr -t` prints it (its first line, a comment, is
// kdig's -y form and is skipped like any comment).
Expected<TsigKey> parseKnotKey(std::string_view text) {
  KeyFields f;
  int keys = 0, line = 0;
  bool section = false;
  while (!text.empty()) {
    ++line;
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string_view content = trim(raw);
    if (content.empty() || content.front() == '#') continue;
    if (!section) {
      if (content != "key:") return fail(at(line) + "expected key:");
      section = true;
      continue;
    }
    if (content.front() == '-') {
      if (++keys > 1) return fail(at(line) + "the file holds more than one key; give the tool a file with one");
      content = trim(content.substr(1));
    } else if (keys == 0 || raw.front() != ' ') {
      return fail(at(line) + "expected a key entry");
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return fail(at(line) + "expected field: value");
    const std::string_view field = trim(content.substr(0, colon));
    std::string value = unquote(trim(content.substr(colon + 1)));
    if (field == "id") f.name = std::move(value);
    else if (field == "algorithm") f.algorithm = std::move(value);
    else if (field == "secret") f.secret = std::move(value);
    else return fail(at(line) + "unknown key field (only id, algorithm and secret belong here)");
  }
  if (keys == 0) return fail("the file holds no key");
  return finishKey(f);
}

// The octets the MAC covers after the message: RFC 8945 4.3.3.
std::string tsigVariables(const TsigKey& key, std::uint64_t timeSigned, std::uint16_t fudge, std::uint16_t error,
                          std::string_view other) {
  std::string vars;
  (void)appendName(vars, key.name);  // checked when the key was read
  put16(vars, kClassANY);
  put16(vars, 0);
  put16(vars, 0);
  (void)appendName(vars, key.algorithm);
  put48(vars, timeSigned);
  put16(vars, fudge);
  put16(vars, error);
  put16(vars, static_cast<std::uint16_t>(other.size()));
  vars += other;
  return vars;
}

Expected<std::string> computeMac(const TsigKey& key, std::string_view requestMac, std::string_view message,
                                 std::string_view variables) {
  const Algorithm* algorithm = findAlgorithm(key.algorithm);
  if (algorithm == nullptr) return fail("tsig: unsupported algorithm");
  std::string input;
  if (!requestMac.empty()) {
    put16(input, static_cast<std::uint16_t>(requestMac.size()));
    input += requestMac;
  }
  input += message;
  input += variables;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(algorithm->digest(), key.secret.data(), static_cast<int>(key.secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length) == nullptr)
    return fail("tsig: HMAC failed");
  return std::string(reinterpret_cast<const char*>(mac), length);
}

}  // namespace

Expected<TsigKey> parseTsigKey(std::string_view text) {
  // The first thing that is not a comment tells the forms apart: "key:" starts Knot's.
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view content = trim(rest.substr(0, end));
    if (!content.empty() && content.front() != '#' && content.substr(0, 2) != "//")
      return content.substr(0, 4) == "key:" ? parseKnotKey(text) : parseBindKey(text);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return fail("the file holds no key");
}

Expected<KeyFile, KeyFileFailure> readTsigKeyFile(const std::string& path) {
  auto text = readFileCapped(path, kMaxKeyFileBytes);
  if (!text) return Unexpected<KeyFileFailure>{{false, std::move(text).error().text}};
  auto key = parseTsigKey(*text);
  if (!key) return Unexpected<KeyFileFailure>{{true, std::move(key).error()}};
  KeyFile file;
  file.key = std::move(*key);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) file.mode = st.st_mode & 07777;
  return file;
}

Expected<SignedMessage> signMessage(std::string_view message, const TsigKey& key, std::uint64_t timeSigned,
                                    std::string_view requestMac, std::uint16_t error, std::string_view other) {
  if (message.size() < 12) return fail("tsig: message shorter than its header");
  const auto mac = computeMac(key, requestMac, message, tsigVariables(key, timeSigned, kTsigFudge, error, other));
  if (!mac) return mac.failure();
  std::string rdata;
  (void)appendName(rdata, key.algorithm);
  put48(rdata, timeSigned);
  put16(rdata, kTsigFudge);
  put16(rdata, static_cast<std::uint16_t>(mac->size()));
  rdata += *mac;
  rdata.append(message.substr(0, 2));  // the original ID
  put16(rdata, error);
  put16(rdata, static_cast<std::uint16_t>(other.size()));
  rdata += other;

  SignedMessage out;
  out.wire.assign(message);
  const std::uint16_t additional =
      static_cast<std::uint16_t>(static_cast<std::uint8_t>(message[10]) << 8 | static_cast<std::uint8_t>(message[11]));
  if (additional == 0xFFFF) return fail("tsig: no room for another record");
  out.wire[10] = static_cast<char>((additional + 1) >> 8);
  out.wire[11] = static_cast<char>((additional + 1) & 0xFF);
  (void)appendName(out.wire, key.name);
  put16(out.wire, kTypeTSIG);
  put16(out.wire, kClassANY);
  put16(out.wire, 0);
  put16(out.wire, 0);
  put16(out.wire, static_cast<std::uint16_t>(rdata.size()));
  out.wire += rdata;
  out.mac = *mac;
  return out;
}

Expected<const Record*> findTsig(const Message& decoded) {
  const auto isTsig = [](const Record& r) { return r.type == kTypeTSIG; };
  for (const auto* section : {&decoded.answers, &decoded.authorities})
    if (std::any_of(section->begin(), section->end(), isTsig)) return fail("tsig: a TSIG record outside the end");
  const auto& extra = decoded.additionals;
  if (extra.empty() || !isTsig(extra.back())) {
    if (std::any_of(extra.begin(), extra.end(), isTsig)) return fail("tsig: a TSIG record that is not the last");
    return static_cast<const Record*>(nullptr);
  }
  if (std::any_of(extra.begin(), extra.end() - 1, isTsig)) return fail("tsig: more than one TSIG record");
  return &extra.back();
}

Status verifyTsig(std::string_view wire, const Record& tsig, const TsigKey& key, std::string_view requestMac) {
  if (canonicalName(tsig.name) != key.name) return fail("signed with another key (" + tsig.name + ")");
  if (canonicalName(tsig.tsig.algorithm) != key.algorithm) return fail("signed with another algorithm");
  if (tsig.offset < 12 || tsig.offset > wire.size()) return fail("tsig: record outside the message");
  // The message as it was before the signer added its TSIG record.
  std::string unsigned_(wire.substr(0, tsig.offset));
  unsigned_[0] = static_cast<char>(tsig.tsig.originalId >> 8);
  unsigned_[1] = static_cast<char>(tsig.tsig.originalId & 0xFF);
  const std::uint16_t additional = static_cast<std::uint16_t>(static_cast<std::uint8_t>(unsigned_[10]) << 8 |
                                                              static_cast<std::uint8_t>(unsigned_[11]));
  unsigned_[10] = static_cast<char>((additional - 1) >> 8);
  unsigned_[11] = static_cast<char>((additional - 1) & 0xFF);
  const auto mac =
      computeMac(key, requestMac, unsigned_,
                 tsigVariables(key, tsig.tsig.timeSigned, tsig.tsig.fudge, tsig.tsig.error, tsig.tsig.other));
  if (!mac) return mac.failure();
  // Only a full-length MAC is accepted: truncation buys nothing over TCP.
  if (tsig.tsig.mac.size() != mac->size() || CRYPTO_memcmp(tsig.tsig.mac.data(), mac->data(), mac->size()) != 0)
    return fail("the signature does not verify");
  return {};
}

}  // namespace quarlo::net::dns
