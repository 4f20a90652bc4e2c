#pragma once
// Lists of addresses and ranges, the form users keep for `-f` and the scan reads: one entry a
// line, an address, `address:port` (IPv6 in brackets) or a CIDR block, then optionally `tls` or
// `plain` and `asn=N`; `#` starts a comment and blank lines are skipped. A range is sampled as
// it is read, so a list of millions of lines costs the memory of its sample, never of its ranges.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::model {

// The network's ports. A listed address without `tls` or `plain` is spoken to over TLS when its
// port is one of the TLS ports, and in plain otherwise.
inline constexpr std::array<std::int64_t, 6> kTlsPorts{443, 2053, 2083, 2087, 2096, 8443};
inline constexpr std::array<std::int64_t, 7> kPlainPorts{80, 8080, 8880, 2052, 2082, 2086, 2095};
bool isTlsPort(std::int64_t port);

// An address block; a prefix of the full width (32 or 128) is one address.
struct AddressBlock {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v6 = false;
  int prefix = 0;
};

// The address as it is dialled and shown: IPv4 dotted, IPv6 in its shortest form.
std::string addressText(const std::array<std::uint8_t, 16>& bytes, bool v6);

// One entry of a list.
struct ListLine {
  AddressBlock block;
  std::int64_t port = 0;    // 0: the line names none
  std::optional<bool> tls;  // what `tls` or `plain` said, when the line has either
  std::int64_t asn = 0;     // 0: the line names none
};

// One line, without its line break: its entry, nothing for a blank or comment line, or why it
// is malformed.
Expected<std::optional<ListLine>> parseListLine(std::string_view line);

// The most candidates one list may give, which bounds what reading it costs.
inline constexpr std::size_t kMaxListCandidates = 1'000'000;
inline constexpr std::size_t kMaxListLineBytes = 1024;
// Malformed lines kept with their reasons; the rest are only counted.
inline constexpr std::size_t kListedErrors = 5;

// The sample of one block: `perBlock` addresses (all of them when it has no more) from each
// /24 or /48 of it, spread evenly over it, chosen by `seed` and the block's address alone (the
// same block gives the same addresses whichever list holds it). The lowest and the highest
// address of each /24 or /48 (the block's network and broadcast addresses among them) are never
// taken, except in a block of one or two addresses. `take` gets them in ascending order and
// returns false to stop.
void sampleBlock(const AddressBlock& block, std::int64_t perBlock, std::uint64_t seed,
                 const std::function<bool(const std::array<std::uint8_t, 16>&)>& take);

struct ListSettings {
  std::int64_t port = 443;  // for lines that name none, 1 to 65535
  // When not empty, lines that name no port give each sampled address on every one of these
  // instead of on `port`.
  std::vector<std::int64_t> ports;
  std::int64_t sample = kDefaultSample;
  std::uint64_t seed = 0;
  std::size_t maxCandidates = kMaxListCandidates;
  // A well-formed line the reader still refuses: the reason, or nothing to take it.
  std::function<std::optional<std::string>(const ListLine&)> refuse;
};

struct ListError {
  std::size_t line = 0;  // counted from 1
  std::string reason;
};

struct AddressList {
  // Each address and port once, in the order first listed. `IP`, `Port`, `Tls` and `Asn` are set.
  std::vector<IpInfo> candidates;
  std::vector<ListError> errors;  // the first kListedErrors malformed lines
  std::size_t errorCount = 0;     // all of them
};

// Reads the whole list. Once a line is malformed, later lines are only checked, not sampled.
AddressList readAddressList(std::istream& in, const ListSettings& settings);

}  // namespace quarlo::model
