#pragma once
// Turns a scenario file and a build's settings into the plan of a lab instance: its edges, API
// instances, name service and catalogue. plan_files.hpp writes the files the lab starts from.
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo::lab {

// The settings of the build under test, from <build dir>/quarlo-settings.json.
struct BuildSettings {
  std::string apiHost, srvDomain, srvToken, dohResolver, clientToken, subToken;
  std::string speedtestHost, portcheckHost, version, quarlo;
};

struct EdgePlan {
  std::string ip;  // or an IPv6 block ("2001:2::b:0/112"): one edge that answers on each of its addresses
  int port = 0;
  bool tls = false;
  std::string colo;         // the data centre the edge answers with
  std::string iata;         // the data centre the API server lists it under
  std::string loc;          // country of the data centre, for the trace's "loc="
  double rttMs = 0;         // the base round trip, before jitter
  double jitterMs = 0;      // each packet waits up to this much longer, one way
  double lossPct = 0;       // the share of its packets the wire drops, each way
  double bandwidthMBs = 0;  // MiB/s, the unit of the result file's speed column
  std::int64_t asn = 0;
  std::int64_t sourcePort = 0;
  std::vector<std::string> faults;
  bool candidate = true;  // listed by the API server
  bool has(const std::string& fault) const;
  bool isBlock() const { return ip.find('/') != std::string::npos; }
  bool passes() const;    // passes the connectivity probe
  bool passesWs() const;  // and the WebSocket check
  std::int64_t expectedSourcePort() const;
};

struct InstancePlan {
  std::string name;
  std::string address;
  int port = 0;
  bool tls = false;
  double rttMs = 0;
  int priority = 0, weight = 0;
  bool inSrv = true;
  std::string state = "up";  // up, refused (nothing listens), blackhole (the wire drops it)
  std::string host;          // the host name quarlo derives from the SRV target
  bool fallback = false;     // serves the default host name on port 2052
};

struct Plan {
  BuildSettings settings;
  std::string description;
  std::vector<EdgePlan> edges;
  std::vector<InstancePlan> instances;
  std::string systemDns = "ok", systemDnsHosts = "ok", doh = "ok", resolverOptions;
  double dnsRttMs = 2, dohRttMs = 10;
  std::vector<std::string> traceHosts;
  std::string speedTarget, tcpTarget, latestVersion;
  bool legacyGost = false;
  // The authoritative server that takes dynamic updates: its zone and the one name a key may
  // update there; both empty when the scenario runs none.
  std::string authZone, authName;
  // Where the API instances keep their data: "sqlite" (a copy of one file each) or
  // "postgresql" (one throwaway cluster that every instance shares).
  std::string database = "sqlite";
  // How the API's catalogue is filled: "import" (the planned candidates) or "scan" (quarlo-server
  // scan over the listed addresses while every edge is healthy; the faults are turned on after).
  std::string catalogue = "import";
  std::string locationsText;  // the location table, byte for byte as the API server will serve it
  // "import": the instances serve locationsText; "compiled-in": nothing is imported, and they
  // serve the table compiled into quarlo-server, as a server from the package alone does.
  std::string locations = "import";
  boost::json::value extraRecords;
};

BuildSettings loadSettings(const std::string& path);
// Reads the scenario and fills in defaults, generated edges and addresses. Ends the process
// with a message on a scenario it cannot use (an address outside the lab's blocks, ...).
Plan makePlan(const std::string& scenarioPath, const BuildSettings& settings, const std::string& dataDir);
// Whether an address lies in the lab's own blocks (198.19.0.0/16, 2001:2::/64); false for text
// that is no address.
bool inLabBlocks(const std::string& address);

// Every address of an edge: its one address, or each address of its block in ascending order.
std::vector<std::string> edgeAddresses(const EdgePlan& edge);

// The host an SRV target stands for: the final character dropped, every ".ip" deleted.
std::string srvTargetHost(const std::string& target);

// Fixed addresses of every lab instance (the namespaces keep instances apart).
inline constexpr const char* kClientV4 = "198.18.0.1";
inline constexpr const char* kClientV6 = "2001:2:0:ff::1";
inline constexpr const char* kNoV4Interface = "v6only";
inline constexpr const char* kNoV4Address = "2001:2:0:fe::1";
inline constexpr const char* kDnsStub = "198.19.0.53";
// The authoritative server (Knot DNS), and an address where a server would be whose packets the
// wire drops.
inline constexpr const char* kAuthDnsV4 = "198.19.0.250";
inline constexpr const char* kAuthDnsV6 = "2001:2::35";
inline constexpr const char* kSilentDns = "198.19.0.251";

}  // namespace quarlo::lab
