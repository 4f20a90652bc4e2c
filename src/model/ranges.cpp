#include "model/ranges.hpp"

#include <arpa/inet.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "net/flags.hpp"

namespace quarlo::model {

namespace {

// Addresses as numbers: the compiler's own 128-bit type where it has one, else (32-bit ARM) the
// same arithmetic, modulo 2^128, from Boost.
#if defined(__SIZEOF_INT128__)
using U128 = unsigned __int128;
#else
using U128 = boost::multiprecision::uint128_t;
#endif

// The low 64 bits, as a built-in conversion would give them for either type.
std::uint64_t low64(const U128& n) { return static_cast<std::uint64_t>(n & U128(~std::uint64_t{0})); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Longer words are cut in the reasons, which name what they quote.
constexpr std::size_t kQuotedBytes = 64;
// Addresses sampled in all, repeats included, before reading gives up: overlapping ranges
// repeated over many lines would otherwise keep the sampler busy for hours.
constexpr std::size_t kWorkPerCandidate = 8;

std::string quoted(std::string_view s) {
  return s.size() > kQuotedBytes ? net::quoteText(s.substr(0, kQuotedBytes)) + "..." : net::quoteText(s);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated word of `rest`, taken off it; empty when none is left.
std::string_view nextWord(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && blank(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !blank(rest[end])) ++end;
  const std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

bool equalsLower(std::string_view word, std::string_view lowerCase) {
  if (word.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
    if (c != lowerCase[i]) return false;
  }
  return true;
}

// Digits only (no sign, no spaces), at most `max`.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (max - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class Family { V4, V6, Either };

bool parseAddress(std::string_view text, Family family, AddressBlock& out) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  char s[INET6_ADDRSTRLEN];
  text.copy(s, text.size());
  s[text.size()] = '\0';
  out.bytes = {};
  if (family != Family::V6 && inet_pton(AF_INET, s, out.bytes.data()) == 1) {
    out.v6 = false;
  } else if (family != Family::V4 && inet_pton(AF_INET6, s, out.bytes.data()) == 1) {
    out.v6 = true;
  } else {
    return false;
  }
  out.prefix = out.v6 ? 128 : 32;
  return true;
}

U128 toNumber(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  U128 n = 0;
  for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) n = (n << 8) | bytes[i];
  return n;
}

std::array<std::uint8_t, 16> toBytes(U128 n, bool v6) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = v6 ? 16u : 4u; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(low64(n) & 0xFF);
    n >>= 8;
  }
  return out;
}

Status parsePort(std::string_view digits, std::string_view word, std::int64_t& port) {
  const auto v = decimal(digits, 65535);
  if (!v || *v == 0) return fail(quoted(word) + ": the port is not a number from 1 to 65535");
  port = static_cast<std::int64_t>(*v);
  return {};
}

// The first word: an address, address:port, [IPv6]:port or ADDRESS/PREFIX.
Status parseTarget(std::string_view word, ListLine& out) {
  const auto notAnAddress = [&] { return fail(quoted(word) + " is not an address, address:port or CIDR block"); };
  if (word.front() == '[') {
    const auto close = word.find(']');
    if (close == std::string_view::npos || !parseAddress(word.substr(1, close - 1), Family::V6, out.block))
      return notAnAddress();
    const std::string_view rest = word.substr(close + 1);
    if (rest.empty()) return {};
    if (rest.front() != ':') return notAnAddress();
    return parsePort(rest.substr(1), word, out.port);
  }
  if (const auto slash = word.find('/'); slash != std::string_view::npos) {
    if (!parseAddress(word.substr(0, slash), Family::Either, out.block)) return notAnAddress();
    const int width = out.block.prefix;
    const auto prefix = decimal(word.substr(slash + 1), static_cast<std::uint64_t>(width));
    if (!prefix || word.size() - slash - 1 > 3)
      return fail(quoted(word) + ": the prefix length is not a number from 0 to " + std::to_string(width));
    out.block.prefix = static_cast<int>(*prefix);
    const U128 address = toNumber(out.block.bytes, out.block.v6);
    const int hostBits = width - out.block.prefix;
    const U128 network = hostBits >= 128 ? 0 : (address >> hostBits) << hostBits;
    if (network != address) {
      return fail(quoted(word) + " has address bits set past its prefix: the block starts at " +
                  addressText(toBytes(network, out.block.v6), out.block.v6));
    }
    return {};
  }
  const auto colons = std::count(word.begin(), word.end(), ':');
  if (colons == 1) {
    const auto colon = word.find(':');
    if (!parseAddress(word.substr(0, colon), Family::V4, out.block)) return notAnAddress();
    return parsePort(word.substr(colon + 1), word, out.port);
  }
  if (!parseAddress(word, colons == 0 ? Family::V4 : Family::V6, out.block)) return notAnAddress();
  return {};
}

// splitmix64's finaliser: every bit of the input moves every bit of the output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// A small generator of our own, so that a seed gives the same addresses with every standard
// library.
class Random {
 public:
  explicit Random(std::uint64_t state) : state_(state) {}
  U128 below(U128 bound) {
    const U128 r = (static_cast<U128>(next()) << 64) | next();
    return r % bound;  // bound is at most 2^80: the bias is below 2^-48
  }

 private:
  std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15u); }
  std::uint64_t state_;
};

struct Key {
  std::array<std::uint8_t, 16> bytes;
  bool v6;
  std::int64_t port;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    const U128 n = toNumber(k.bytes, true);
    return mix(low64(n) ^ mix(low64(n >> 64) ^ (static_cast<std::uint64_t>(k.port) << 1 | (k.v6 ? 1u : 0u))));
  }
};

// One line of `in` without its line break, of at most kMaxListLineBytes; the rest of a longer
// line is skipped unread and `tooLong` set. False at the end of the input.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
  char buffer[kMaxListLineBytes + 1];
  in.getline(buffer, sizeof buffer);
  const auto got = in.gcount();
  tooLong = false;
  if (got == 0 && !in.good()) return false;
  // gcount counts the line break when one ended the line.
  line.assign(buffer, static_cast<std::size_t>(in.good() ? got - 1 : got));
  if (in.fail() && !in.eof() && !in.bad()) {
    tooLong = true;
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return true;
}

}  // namespace

bool isTlsPort(std::int64_t port) { return std::find(kTlsPorts.begin(), kTlsPorts.end(), port) != kTlsPorts.end(); }

std::string addressText(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

Expected<std::optional<ListLine>> parseListLine(std::string_view line) {
  if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  const std::string_view first = nextWord(line);
  if (first.empty()) return std::optional<ListLine>{};
  ListLine out;
  if (auto target = parseTarget(first, out); !target) return target.failure();
  bool asnGiven = false;
  for (std::string_view word = nextWord(line); !word.empty(); word = nextWord(line)) {
    if (equalsLower(word, "tls") || equalsLower(word, "plain")) {
      if (out.tls) return fail("tls or plain is given more than once");
      out.tls = equalsLower(word, "tls");
    } else if (word.size() >= 4 && equalsLower(word.substr(0, 4), "asn=")) {
      if (asnGiven) return fail("asn= is given more than once");
      const auto asn = decimal(word.substr(4), 4294967295u);
      if (!asn || *asn == 0) return fail(quoted(word) + ": the AS number is not a number from 1 to 4294967295");
      out.asn = static_cast<std::int64_t>(*asn);
      asnGiven = true;
    } else {
      return fail("unknown word " + quoted(word) + " (an address may be followed by tls, plain and asn=N)");
    }
  }
  return std::optional<ListLine>{out};
}

void sampleBlock(const AddressBlock& block, std::int64_t perBlock, std::uint64_t seed,
                 const std::function<bool(const std::array<std::uint8_t, 16>&)>& take) {
  const int width = block.v6 ? 128 : 32;
  const int unitPrefix = block.v6 ? 48 : 24;
  const int prefix = std::clamp(block.prefix, 0, width);
  const U128 unitSize = static_cast<U128>(1) << (width - std::max(prefix, unitPrefix));
  const U128 units = prefix < unitPrefix ? static_cast<U128>(1) << (unitPrefix - prefix) : 1;
  // The lowest and highest address of a unit: its network and broadcast addresses in IPv4, its
  // subnet-router and reserved anycast addresses in IPv6. A block of one or two addresses is
  // a point-to-point link or a single host, and is taken whole.
  const U128 low = unitSize > 2 ? 1 : 0;
  const U128 usable = unitSize > 2 ? unitSize - 2 : unitSize;
  const U128 count = std::min(static_cast<U128>(std::clamp<std::int64_t>(perBlock, 1, kMaxSample)), usable);
  const int hostBits = width - prefix;
  const U128 first = hostBits >= 128 ? 0 : (toNumber(block.bytes, block.v6) >> hostBits) << hostBits;
  for (U128 u = 0; u < units; ++u) {
    const U128 base = first + u * unitSize;
    Random random(mix(mix(mix(seed) ^ low64(base >> 64)) ^ low64(base)) ^ (block.v6 ? 1u : 0u));
    // One address from each of `count` equal strata, so the sample spreads over the unit.
    for (U128 i = 0; i < count; ++i) {
      const U128 from = low + i * usable / count;
      const U128 to = low + (i + 1) * usable / count;
      if (!take(toBytes(base + from + random.below(to - from), block.v6))) return;
    }
  }
}

AddressList readAddressList(std::istream& in, const ListSettings& settings) {
  AddressList out;
  std::unordered_set<Key, KeyHash> seen;
  const std::size_t maxWork = settings.maxCandidates * kWorkPerCandidate;
  std::size_t work = 0;
  bool sampling = true;
  std::size_t number = 0;
  const auto malformed = [&](std::string reason) {
    ++out.errorCount;
    if (out.errors.size() < kListedErrors) out.errors.push_back({number, std::move(reason)});
    sampling = false;
  };
  std::string line;
  bool tooLong = false;
  while (readLine(in, line, tooLong)) {
    ++number;
    if (number == 1 && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
    if (tooLong) {
      malformed("the line is longer than " + std::to_string(kMaxListLineBytes) + " bytes");
      continue;
    }
    auto parsed = parseListLine(line);
    if (!parsed) {
      malformed(std::move(parsed).error());
      continue;
    }
    if (!*parsed) continue;
    const ListLine& entry = **parsed;
    if (settings.refuse) {
      if (auto reason = settings.refuse(entry)) {
        malformed(std::move(*reason));
        continue;
      }
    }
    if (!sampling) continue;
    const std::vector<std::int64_t> one{entry.port != 0 ? entry.port : settings.port};
    const auto& ports = entry.port == 0 && !settings.ports.empty() ? settings.ports : one;
    sampleBlock(entry.block, settings.sample, settings.seed, [&](const std::array<std::uint8_t, 16>& bytes) {
      for (const std::int64_t port : ports) {
        if (++work > maxWork) {
          malformed("the ranges up to here give more than " + std::to_string(maxWork) +
                    " addresses counting repeats: remove overlapping ranges");
          return false;
        }
        if (!seen.insert(Key{bytes, entry.block.v6, port}).second) continue;
        if (seen.size() > settings.maxCandidates) {
          malformed("the list gives more than " + std::to_string(settings.maxCandidates) +
                    " addresses: narrow its ranges or sample fewer per block");
          return false;
        }
        IpInfo candidate;
        candidate.IP = addressText(bytes, entry.block.v6);
        candidate.Port = port;
        candidate.Tls = entry.tls.value_or(isTlsPort(port));
        candidate.Asn = entry.asn;
        out.candidates.push_back(std::move(candidate));
      }
      return true;
    });
  }
  if (in.bad()) {
    ++number;
    malformed("the list could not be read to its end");
  }
  return out;
}

}  // namespace quarlo::model
