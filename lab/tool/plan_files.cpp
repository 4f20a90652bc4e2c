#include "tool/plan_files.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <utility>

#include "common/common.hpp"

namespace quarlo::lab {
namespace {

// The MTU is raised for throughput, but only to 9000: with 64 KiB segments a 128 KiB receive
// buffer holds two of them, the receiver's window stops growing, and TLS downloads stall far
// below the edges' bandwidth.
constexpr int kWireMtu = 9000;

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool isV6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string hostPrefix(const std::string& a) { return isV6(a) ? a + "/128" : a + "/32"; }

std::string listenUrl(const InstancePlan& i) {
  const std::string host = isV6(i.address) ? "[" + i.address + "]" : i.address;
  return std::string(i.tls ? "https://" : "http://") + host + ":" + std::to_string(i.port);
}

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

std::string certPath(const std::string& dir, const std::string& stem, const char* suffix) {
  return dir + "/certs/" + stem + suffix;
}

// The names the edges serve, each with the stem of its certificate's files.
std::vector<std::pair<std::string, std::string>> edgeCertificates(const Plan& plan) {
  std::vector<std::pair<std::string, std::string>> out = {{"edge-speed", plan.settings.speedtestHost},
                                                          {"edge-port", plan.settings.portcheckHost}};
  for (std::size_t i = 0; i < plan.traceHosts.size(); ++i)
    out.emplace_back("edge-trace" + std::to_string(i), plan.traceHosts[i]);
  return out;
}

bj::array faultList(const EdgePlan& e) {
  bj::array faults;
  for (const auto& f : e.faults) faults.push_back(bj::value(f));
  return faults;
}

// The wire: one-way delays, half of each round trip, one rule per edge address (the plan has
// made sure the edges at one address agree on it), with the edge's jitter and loss drawn from a
// seed of its own (its place in the plan), so a scenario's run repeats. Without faults,
// black-holed edges are reachable: a scanned catalogue is built before the faults are turned on.
std::string wireRules(const Plan& plan, bool faults) {
  std::string rules = "default 0\n";
  rules += std::string(kDnsStub) + " " + fmt(plan.dnsRttMs / 2) + "\n";
  rules += plan.settings.dohResolver + " " + fmt(plan.dohRttMs / 2) + "\n";
  for (const auto& i : plan.instances)
    rules += i.address + " " + (i.state == "blackhole" ? std::string("drop") : fmt(i.rttMs / 2)) + "\n";
  std::set<std::string> seen;
  for (std::size_t n = 0; n < plan.edges.size(); ++n) {
    const EdgePlan& e = plan.edges[n];
    if (!seen.insert(e.ip).second) continue;
    std::string rule = faults && e.has("blackhole") ? std::string("drop") : fmt(e.rttMs / 2);
    if (rule != "drop" && (e.jitterMs > 0 || e.lossPct > 0))
      rule += " jitter=" + fmt(e.jitterMs) + " loss=" + fmt(e.lossPct) + " seed=" + std::to_string(n + 1);
    for (const auto& a : edgeAddresses(e)) rules += a + " " + rule + "\n";
  }
  if (!plan.authZone.empty()) rules += std::string(kSilentDns) + " drop\n";
  return rules;
}

bool scansItsCatalogue(const Plan& plan) { return plan.catalogue == "scan"; }

std::optional<std::string> plannedWireRules(const Plan& plan, const std::string&) { return wireRules(plan, true); }

std::optional<std::string> liveWireRules(const Plan& plan, const std::string&) {
  return wireRules(plan, !scansItsCatalogue(plan));
}

// The client's interfaces and routes: it reaches only the lab's blocks and the resolver's address.
std::optional<std::string> clientBatch(const Plan& plan, const std::string&) {
  const std::string& doh = plan.settings.dohResolver;
  std::string client;
  client += "link set dev lab0 mtu " + std::to_string(kWireMtu) + " txqueuelen 10000 up\n";
  client += std::string("addr add ") + kClientV4 + "/32 dev lab0\n";
  client += std::string("addr add ") + kClientV6 + "/128 dev lab0 nodad\n";
  client += std::string("route add 198.19.0.0/16 dev lab0 src ") + kClientV4 + "\n";
  if (!inLabBlocks(doh)) client += "route add " + doh + "/32 dev lab0 src " + kClientV4 + "\n";
  client += std::string("route add 2001:2::/64 dev lab0 src ") + kClientV6 + "\n";
  client += std::string("link add ") + kNoV4Interface + " type veth peer name v6peer\n";
  client += std::string("addr add ") + kNoV4Address + "/128 dev " + kNoV4Interface + " nodad\n";
  client += std::string("link set dev ") + kNoV4Interface + " up\nlink set dev v6peer up\n";
  return client;
}

// The network's side: every server address on its loopback, the client's blocks over the wire.
std::optional<std::string> networkBatch(const Plan& plan, const std::string&) {
  const auto onLoopback = [](const std::string& a) {
    return "addr add " + hostPrefix(a) + " dev lo" + (isV6(a) ? " nodad" : "") + "\n";
  };
  std::string net;
  net += "link set dev lab0 mtu " + std::to_string(kWireMtu) + " txqueuelen 10000 up\n";
  net += std::string("addr add ") + kDnsStub + "/32 dev lo\n";
  net += "addr add " + plan.settings.dohResolver + "/32 dev lo\n";
  for (const auto& i : plan.instances) net += onLoopback(i.address);
  if (!plan.authZone.empty())
    for (const char* a : {kAuthDnsV4, kAuthDnsV6, kSilentDns}) net += onLoopback(a);
  std::set<std::string> edgeIps;
  for (const auto& e : plan.edges) edgeIps.insert(e.ip);
  for (const auto& a : edgeIps) {
    if (a.find('/') != std::string::npos)
      net += "route add local " + a + " dev lo\n";  // every address of the block is ours
    else net += onLoopback(a);
  }
  net += "route add 198.18.0.0/16 dev lab0\n";
  net += "route add 2001:2:0:ff::/64 dev lab0\n";
  return net;
}

std::optional<std::string> resolvConf(const Plan& plan, const std::string&) {
  std::string resolv = std::string("nameserver ") + kDnsStub + "\n";
  if (!plan.resolverOptions.empty()) resolv += "options " + plan.resolverOptions + "\n";
  return resolv;
}

std::optional<std::string> hosts(const Plan&, const std::string&) {
  return "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
}

// Host lookups by the files and the lab's DNS stub only: a host whose nsswitch.conf asks
// systemd-resolved (over a socket that namespaces do not separate) would answer from outside.
std::optional<std::string> nsswitchConf(const Plan&, const std::string&) {
  return "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\nprotocols: files\n"
         "services: files\nethers: files\nrpc: files\nnetgroup: files\n";
}

// The certificates the lab script makes: one per name the edges serve, one per HTTPS instance,
// the resolver's IP one.
std::optional<std::string> certificateList(const Plan& plan, const std::string&) {
  std::string certs;
  for (const auto& [stem, name] : edgeCertificates(plan)) certs += stem + " DNS:" + name + "\n";
  certs += "wrong DNS:wrong-name.lab.invalid\n";
  certs += "doh IP:" + plan.settings.dohResolver + "\n";
  for (const auto& i : plan.instances)
    if (i.tls) certs += "api-" + i.name + " DNS:" + (i.host.empty() ? std::string("empty.lab.invalid") : i.host) + "\n";
  return certs;
}

// The name service: the system resolver's stub, DNS over HTTPS, and the records both serve.
std::optional<std::string> nameService(const Plan& plan, const std::string& dir) {
  const BuildSettings& s = plan.settings;
  bj::array records;
  const std::string srvName = "_quarlo-" + s.srvToken + "._tcp." + s.srvDomain;
  for (const auto& i : plan.instances) {
    if (i.fallback) {
      records.push_back(bj::object{{"name", s.apiHost}, {"type", "A"}, {"address", i.address}});
      continue;
    }
    if (i.inSrv)
      records.push_back(bj::object{{"name", srvName},
                                   {"type", "SRV"},
                                   {"priority", i.priority},
                                   {"weight", i.weight},
                                   {"port", i.port},
                                   {"target", i.name + ".ip." + s.srvDomain + "."}});
    const std::string type = isV6(i.address) ? "AAAA" : "A";
    records.push_back(bj::object{{"name", i.name + ".ip." + s.srvDomain}, {"type", type}, {"address", i.address}});
    if (!i.host.empty()) records.push_back(bj::object{{"name", i.host}, {"type", type}, {"address", i.address}});
  }
  if (plan.extraRecords.is_array())
    for (const auto& r : plan.extraRecords.get_array()) records.push_back(r);
  bj::object config;
  config["stub"] = bj::object{
      {"addresses", bj::array{kDnsStub}}, {"port", 53}, {"mode", plan.systemDns}, {"other_mode", plan.systemDnsHosts}};
  config["doh"] = bj::object{{"address", s.dohResolver},
                             {"port", 443},
                             {"cert", certPath(dir, "doh", ".pem")},
                             {"key", certPath(dir, "doh", ".key")},
                             {"mode", plan.doh}};
  config["records"] = records;
  return bj::serialize(config) + "\n";
}

// The edge farm's configuration, with each edge's planned faults or with none.
std::string edgeFarm(const Plan& plan, const std::string& dir, bool faults) {
  bj::array certs;
  for (const auto& [stem, name] : edgeCertificates(plan))
    certs.push_back(bj::object{{"names", bj::array{bj::value(name)}},
                               {"cert", certPath(dir, stem, ".pem")},
                               {"key", certPath(dir, stem, ".key")}});
  bj::array edges;
  for (const auto& e : plan.edges)
    edges.push_back(bj::object{{"ip", e.ip},
                               {"port", e.port},
                               {"tls", e.tls},
                               {"colo", e.colo},
                               {"loc", e.loc},
                               {"bandwidth", e.bandwidthMBs * 1024 * 1024},
                               {"source_port", e.sourcePort},
                               {"faults", faults ? faultList(e) : bj::array{}}});
  const bj::object farm{
      {"speedtest_host", plan.settings.speedtestHost},
      {"portcheck_host", plan.settings.portcheckHost},
      {"certs", certs},
      {"wrong_cert", bj::object{{"cert", certPath(dir, "wrong", ".pem")}, {"key", certPath(dir, "wrong", ".key")}}},
      {"edges", edges}};
  return bj::serialize(farm) + "\n";
}

// edges.json keeps the planned faults; the farm reads edges.live.json (and again on SIGHUP).
std::optional<std::string> plannedEdgeFarm(const Plan& plan, const std::string& dir) {
  return edgeFarm(plan, dir, true);
}

std::optional<std::string> liveEdgeFarm(const Plan& plan, const std::string& dir) {
  return edgeFarm(plan, dir, !scansItsCatalogue(plan));
}

// A scan is told the listed addresses and their AS numbers, not the ports: it finds those.
std::optional<std::string> scanRanges(const Plan& plan, const std::string&) {
  if (!scansItsCatalogue(plan)) return std::nullopt;
  std::string ranges;
  for (const auto& e : plan.edges)
    if (e.candidate) ranges += e.ip + " asn=" + std::to_string(e.asn) + "\n";
  return ranges;
}

// What the API instances' catalogue is imported from.
std::optional<std::string> candidates(const Plan& plan, const std::string&) {
  bj::array out;
  for (const auto& e : plan.edges)
    if (e.candidate)
      out.push_back(bj::object{{"ip", e.ip},
                               {"port", e.port},
                               {"source_port", e.sourcePort},
                               {"iata", e.iata},
                               {"tls", e.tls},
                               {"asn", e.asn},
                               {"tcp_delay", static_cast<std::int64_t>(std::llround(e.rttMs))},
                               {"speed", static_cast<std::int64_t>(std::llround(e.bandwidthMBs * 1024))}});
  return bj::serialize(out) + "\n";
}

std::optional<std::string> locations(const Plan& plan, const std::string&) { return plan.locationsText; }

// The API instances, one a line: name, listener, state, certificate stem.
std::optional<std::string> instances(const Plan& plan, const std::string&) {
  std::string inst;
  for (const auto& i : plan.instances)
    inst += i.name + "\t" + listenUrl(i) + "\t" + i.state + "\t" + (i.tls ? "api-" + i.name : std::string("-")) + "\n";
  return inst;
}

// The lab script's settings, sourced by the shell.
std::optional<std::string> labEnv(const Plan& plan, const std::string&) {
  const BuildSettings& s = plan.settings;
  const std::pair<const char*, std::string> quoted[] = {{"LAB_DESCRIPTION", plan.description},
                                                        {"LAB_SPEED_TARGET", plan.speedTarget},
                                                        {"LAB_TCP_TARGET", plan.tcpTarget},
                                                        {"LAB_LATEST_VERSION", plan.latestVersion},
                                                        {"LAB_SUB_TOKEN", s.subToken},
                                                        {"LAB_CLIENT_TOKEN", s.clientToken},
                                                        {"LAB_SPEEDTEST_HOST", s.speedtestHost},
                                                        {"LAB_PORTCHECK_HOST", s.portcheckHost},
                                                        {"LAB_API_HOST", s.apiHost},
                                                        {"LAB_SRV_DOMAIN", s.srvDomain},
                                                        {"LAB_DOH_RESOLVER", s.dohResolver}};
  std::string env;
  for (const auto& [name, value] : quoted) env += std::string(name) + "=" + shellQuote(value) + "\n";
  env += "LAB_GOST_LEGACY=" + std::string(plan.legacyGost ? "1" : "0") + "\n";
  env += "LAB_DATABASE=" + plan.database + "\n";
  env += "LAB_CATALOGUE=" + plan.catalogue + "\n";
  env += "LAB_LOCATIONS=" + plan.locations + "\n";
  env += "LAB_EDGE_COUNT=" + std::to_string(plan.edges.size()) + "\n";
  if (!plan.authZone.empty()) {
    env += "LAB_AUTH_DNS_ZONE=" + shellQuote(plan.authZone) + "\nLAB_AUTH_DNS_NAME=" + shellQuote(plan.authName) + "\n";
    env += std::string("LAB_AUTH_DNS=") + kAuthDnsV4 + "\nLAB_AUTH_DNS6=" + kAuthDnsV6 + "\n";
    env += std::string("LAB_AUTH_DNS_SILENT=") + kSilentDns + "\n";
  }
  return env;
}

// The authoritative server (Knot DNS): one key, made by the lab script for each run into
// authdns/update.key, may change only the A and AAAA records of the one name, as quarlo(1) tells
// an operator to configure it.
std::optional<std::string> knotConf(const Plan& plan, const std::string& dir) {
  if (plan.authZone.empty()) return std::nullopt;
  const std::string d = dir + "/authdns";
  return "server:\n    rundir: \"" + d + "/run\"\n    listen: [ " + kAuthDnsV4 + "@53, " + kAuthDnsV6 +
         "@53 ]\nlog:\n  - target: stderr\n    any: info\ndatabase:\n    storage: \"" + d + "/journal\"\ninclude: \"" +
         d +
         "/update.key\"\n"
         "acl:\n  - id: quarlo-update\n    key: quarlo-update\n    action: update\n    update-owner: name\n"
         "    update-owner-match: equal\n    update-owner-name: [" +
         plan.authName +
         ".]\n    update-type: [A, AAAA]\n"
         "zone:\n  - domain: " +
         plan.authZone + "\n    file: \"" + dir + "/knot.zone\"\n    zonefile-sync: -1\n    acl: quarlo-update\n";
}

std::optional<std::string> knotZone(const Plan& plan, const std::string&) {
  if (plan.authZone.empty()) return std::nullopt;
  return "$ORIGIN " + plan.authZone + ".\n$TTL 300\n@ SOA ns hostmaster 1 3600 600 86400 60\n@ NS ns\nns A " +
         kAuthDnsV4 + "\nns AAAA " + kAuthDnsV6 + "\n";
}

// The ground truth the report ranks a run against.
std::optional<std::string> truth(const Plan& plan, const std::string&) {
  bj::array edges, instances;
  for (const auto& e : plan.edges)
    edges.push_back(bj::object{{"ip", e.ip},
                               {"port", e.port},
                               {"tls", e.tls},
                               {"colo", e.colo},
                               {"iata", e.iata},
                               {"asn", e.asn},
                               {"rtt_ms", e.rttMs},
                               {"jitter_ms", e.jitterMs},
                               {"loss_pct", e.lossPct},
                               {"bandwidth_mb_s", e.bandwidthMBs},
                               {"source_port", e.sourcePort},
                               {"expected_source_port", e.expectedSourcePort()},
                               {"faults", faultList(e)},
                               {"candidate", e.candidate},
                               {"passes", e.passes()},
                               {"passes_ws", e.passesWs()}});
  for (const auto& i : plan.instances)
    instances.push_back(bj::object{{"name", i.name},
                                   {"address", i.address},
                                   {"port", i.port},
                                   {"tls", i.tls},
                                   {"rtt_ms", i.rttMs},
                                   {"priority", i.priority},
                                   {"srv", i.inSrv},
                                   {"state", i.state},
                                   {"host", i.host},
                                   {"fallback", i.fallback}});
  bj::object out;
  out["description"] = plan.description;
  out["client"] = bj::object{
      {"ipv4", kClientV4}, {"ipv6", kClientV6}, {"interface", "lab0"}, {"no_ipv4_interface", kNoV4Interface}};
  out["dns"] = bj::object{
      {"system", plan.systemDns}, {"doh", plan.doh}, {"stub", kDnsStub}, {"doh_address", plan.settings.dohResolver}};
  out["speed_target"] = plan.speedTarget;
  out["tcp_target"] = plan.tcpTarget;
  out["instances"] = instances;
  out["edges"] = edges;
  return bj::serialize(out) + "\n";
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path);
  out << content;
  if (!out) die("cannot write " + path);
}

}  // namespace

const std::vector<PlanFile>& planFiles() {
  static const std::vector<PlanFile> files = {
      {"wire.rules", plannedWireRules},
      {"wire.live.rules", liveWireRules},
      {"client.batch", clientBatch},
      {"net.batch", networkBatch},
      {"resolv.conf", resolvConf},
      {"hosts", hosts},
      {"nsswitch.conf", nsswitchConf},
      {"certs.tsv", certificateList},
      {"dns.json", nameService},
      {"edges.json", plannedEdgeFarm},
      {"edges.live.json", liveEdgeFarm},
      {"ranges", scanRanges},
      {"candidates.json", candidates},
      {"locations.json", locations},
      {"instances.tsv", instances},
      {"lab.env", labEnv},
      {"knot.conf", knotConf},
      {"knot.zone", knotZone},
      {"truth.json", truth},
  };
  return files;
}

void writePlan(const Plan& plan, const std::string& dir) {
  for (const auto& file : planFiles())
    if (const auto content = file.write(plan, dir)) writeFile(dir + "/" + file.name, *content);
}

}  // namespace quarlo::lab
