#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/expected.hpp"
#include "net/time.hpp"

namespace quarlo::model {

// -sample: addresses taken from each IPv4 /24 and IPv6 /48 of a listed range. One by default:
// the network's published IPv4 ranges then give a few thousand candidates.
inline constexpr std::int64_t kDefaultSample = 1;
inline constexpr std::int64_t kMaxSample = 65536;

// -dns-top and -dns-ttl: two addresses per family, a minute's caching. The top is bounded so that
// an update always fits one message.
inline constexpr std::int64_t kDefaultDnsTop = 2;
inline constexpr std::int64_t kMaxDnsTop = 64;
inline constexpr std::int64_t kDefaultDnsTtl = 60;
inline constexpr std::int64_t kMaxDnsTtl = 2147483647;  // RFC 2181: 31 bits

// The run options. Parsed once in main, then handed to whoever needs them.
struct Options {
  std::int64_t max = 50;
  std::int64_t speedtest = 5;
  std::string url = "default";
  std::string tcpurl = "default";
  bool gui = true;
  std::int64_t asn = 0;
  std::int64_t port = 0;
  std::string iata = "0";
  bool ws = false;
  bool sub = false;
  std::int64_t subLimit = 0;
  bool gost = false;
  std::string gostApi = "http://127.0.0.1:18080";
  std::string tlsport = "3000";
  std::string notlsport = "3001";
  std::string iface;  // -i
  std::string list;   // -f: addresses and ranges to test instead of the server's; "-": standard input
  std::int64_t sample = kDefaultSample;
  // Publishing to DNS: off while `dns` is empty.
  std::string dns;           // -dns HOST[:PORT]: the authoritative server to update
  std::string dnsName;       // -dns-name: the name whose A and AAAA records the tool owns
  std::string dnsZone;       // -dns-zone: empty to ask the server for the SOA above the name
  std::string dnsKey;        // -dns-key: the TSIG key file
  std::int64_t dnsPort = 0;  // -dns-port: the port the name is used with; 0 for dnsRecordPort's default
  std::int64_t dnsTop = kDefaultDnsTop;
  std::int64_t dnsTtl = kDefaultDnsTtl;
  bool explain = false;           // -explain: the outcome file, the download target checked, the counts
  std::int64_t pings = 1;         // -pings: connect-time samples per address
  std::int64_t maxLoss = 100;     // -max-loss: the share of lost samples, in %, past which an address is dropped
  std::string budget;             // -budget as given: "500M"; empty: no cap
  std::uint64_t budgetBytes = 0;  // -budget in bytes; 0: no cap
};

inline constexpr std::int64_t kMaxPings = 100;

// A byte count as -budget takes it: decimal digits, then optionally K, M or G (1024, 1024², 1024³),
// at least one byte and at most 2^64 - 1.
Expected<std::uint64_t> parseByteSize(std::string_view text);

// The port whose results may go into the records (a record carries no port): -dns-port, else
// -port when that is not 0, else 443.
std::int64_t dnsRecordPort(const Options& options);

// Parses the arguments after the program name. The error is the exit status the program must
// end with instead of running: 0 after the usage listing, 2 after a complaint. The usage
// listing and complaints go to `err`.
Expected<Options, int> parseOptions(const std::string& program, const std::vector<std::string>& args,
                                    std::ostream& err);

// The test result of one address that passed the probe.
struct Result {
  std::string Ip;
  std::int64_t Port = 0;
  std::int64_t SourcePort = 0;
  bool TLS = false;
  std::string DataCenter;
  std::string Region;
  std::string Country;
  std::string City;
  std::int64_t TcpDuration = 0;  // nanoseconds
  double DownloadSpeed = 0;      // KB/s, 1 KB = 1024 bytes
};

// One candidate address as the API server serves it.
struct IpInfo {
  std::string Uuid;
  std::string IP;
  std::int64_t Port = 0;
  std::int64_t SourcePort = 0;
  std::string IATA;
  bool Tls = false;
  std::int64_t Asn = 0;
  std::int64_t TcpDelay = 0;
  std::int64_t Speed = 0;
  net::Time CreatedAt;
  net::Time UpdatedAt;
};

// The subscription record the server keeps, as the upload reply carries it.
struct SubInfo {
  std::string Uuid;
  std::string IP;
  std::string SubLink;
  net::Time UpdatedAt;
};

// One data centre of the location table.
struct location {
  std::string Iata;
  double Lat = 0;
  double Lon = 0;
  std::string Cca2;
  std::string Region;
  std::string City;
};

// IATA code -> data centre.
using LocationTable = std::unordered_map<std::string, location>;

// A GOST forwarder node.
struct Node {
  std::string Name;
  std::string Addr;
};

struct TypeSpec {
  std::string Type;
};

struct ForwarderSpec {
  std::vector<Node> Nodes;  // empty encodes as null
};

// A GOST service document.
struct Services {
  std::string Name;
  std::string Addr;
  std::vector<std::string> Admissions;  // empty encodes as null
  TypeSpec Handler;
  TypeSpec Listener;
  ForwarderSpec Forwarder;
};

}  // namespace quarlo::model
