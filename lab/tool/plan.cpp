#include "tool/plan.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "common/common.hpp"

namespace quarlo::lab {
namespace {

namespace ip = boost::asio::ip;

const std::set<std::string> kKnownFaults = {"blackhole",
                                            "refused",
                                            "reset",
                                            "stall",
                                            "wrong_uag",
                                            "no_uag",
                                            "lower_colo",
                                            "slow_trace",
                                            "slow_trace_body",
                                            "endless_trace",
                                            "bad_echo",
                                            "no_echo",
                                            "no_ws",
                                            "wrong_cert",
                                            "chunk_size_endless",
                                            "chunk_ext_endless",
                                            "trailer_endless",
                                            "forbidden_download"};

// Faults that lose the address in the connectivity probe. trailer_endless and forbidden_download
// are not: they hit only the download.
const std::set<std::string> kProbeFaults = {
    "blackhole",  "refused",    "reset",           "stall",         "wrong_uag",          "no_uag",
    "lower_colo", "slow_trace", "slow_trace_body", "endless_trace", "chunk_size_endless", "chunk_ext_endless"};

bool inLabBlocks(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xC6130000u;  // 198.19.0.0/16
  const auto b = a.to_v6().to_bytes();                                       // 2001:2::/64
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0x02 && b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0;
}

// The largest block an edge may stand for: a /112, 65,536 addresses.
constexpr int kMinBlockPrefix = 112;

// "2001:2::b:0/112": an IPv6 block inside the lab's, its host bits zero.
std::string canonicalBlock(const std::string& text) {
  const auto slash = text.find('/');
  const std::string bits = slash == std::string::npos ? "" : text.substr(slash + 1);
  boost::system::error_code ec;
  const auto a = ip::make_address(text.substr(0, slash), ec);
  if (ec || !a.is_v6() || bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos)
    die("scenario: the block '" + text + "' is not an IPv6 address/prefix");
  const int prefix = std::stoi(bits);
  if (prefix < kMinBlockPrefix || prefix > 128)
    die("scenario: the block " + text + " must be a /" + std::to_string(kMinBlockPrefix) + " to a /128");
  if (!inLabBlocks(a)) die("scenario: the block " + text + " is outside the lab's block 2001:2::/64");
  const auto b = a.to_v6().to_bytes();
  if (((b[14] << 8 | b[15]) & ((1u << (128 - prefix)) - 1)) != 0)
    die("scenario: the block " + text + " has host bits set");
  return a.to_string() + "/" + bits;
}

bool inBlock(const std::string& address, const std::string& block) {
  boost::system::error_code ec;
  const auto a = ip::make_address(address, ec);
  if (ec || !a.is_v6()) return false;
  const auto slash = block.find('/');
  const auto net = ip::make_address_v6(block.substr(0, slash)).to_bytes();
  const unsigned span = 1u << (128 - std::stoi(block.substr(slash + 1)));
  const auto b = a.to_v6().to_bytes();
  return std::equal(b.begin(), b.begin() + 14, net.begin()) &&
         static_cast<unsigned>(b[14] << 8 | b[15]) - static_cast<unsigned>(net[14] << 8 | net[15]) < span;
}

std::string canonical(const std::string& text, const std::string& what) {
  boost::system::error_code ec;
  const auto a = ip::make_address(text, ec);
  if (ec) die("scenario: " + what + " '" + text + "' is not an IP address");
  if (!inLabBlocks(a))
    die("scenario: " + what + " " + text + " is outside the lab's blocks 198.19.0.0/16 and 2001:2::/64");
  return a.to_string();
}

// A small deterministic generator: the same seed gives the same lab on every machine.
struct Random {
  std::mt19937_64 engine;
  explicit Random(std::uint64_t seed) : engine(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(engine() >> 11) * 0x1.0p-53; }
  std::size_t index(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
};

double round1(double v) { return std::round(v * 10) / 10; }

std::pair<double, double> range(const bj::object& o, const char* key, double lo, double hi) {
  const auto& a = list(o, key);
  if (a.empty()) return {lo, hi};
  if (a.size() != 2 || !a[0].is_number() || !a[1].is_number())
    die(std::string("scenario: \"") + key + "\" must be [low, high]");
  return {a[0].to_number<double>(), a[1].to_number<double>()};
}

std::vector<std::string> strings(const bj::object& o, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : list(o, key)) {
    if (!v.is_string()) die(std::string("scenario: \"") + key + "\" must hold strings");
    out.emplace_back(v.get_string());
  }
  return out;
}

std::string expand(std::string text, const BuildSettings& s) {
  const std::pair<const char*, const std::string*> vars[] = {{"{speedtest_host}", &s.speedtestHost},
                                                             {"{portcheck_host}", &s.portcheckHost}};
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, std::strlen(name), *value);
  return text;
}

void checkFaults(const std::vector<std::string>& faults) {
  for (const auto& f : faults) {
    if (kKnownFaults.count(f)) continue;
    if (f.rfind("portcheck_fail:", 0) == 0 && f.size() > 15 &&
        f.find_first_not_of("0123456789", 15) == std::string::npos)
      continue;
    die("scenario: unknown fault '" + f + "'");
  }
}

class Addresses {
 public:
  void take(const std::string& a) {
    if (!used_.insert(a).second) die("scenario: the address " + a + " is used twice");
  }
  void reserve(const std::string& a) { used_.insert(a); }
  std::string nextV4() {
    for (;; ++v4_) {
      if (v4_ > 0xFEFF) die("scenario: out of IPv4 edge addresses");
      const std::string a = ip::address_v4(0xC6130000u + v4_).to_string();  // 198.19.1.0 upwards
      if ((v4_ & 0xFF) == 0 || (v4_ & 0xFF) == 255 || used_.count(a)) continue;
      used_.insert(a);
      return a;
    }
  }
  std::string nextV6() {
    for (;; ++v6_) {
      ip::address_v6::bytes_type b{0x20, 0x01, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
      b[14] = static_cast<unsigned char>(v6_ >> 8);
      b[15] = static_cast<unsigned char>(v6_);
      const std::string a = ip::address_v6(b).to_string();  // 2001:2::1:1 upwards
      if (used_.count(a)) continue;
      used_.insert(a);
      return a;
    }
  }

 private:
  std::set<std::string> used_;
  unsigned v4_ = 0x0101, v6_ = 1;
};

std::map<std::string, std::string> countries(const bj::value& locations) {
  std::map<std::string, std::string> out;
  if (!locations.is_array()) return out;
  for (const auto& l : locations.get_array())
    if (l.is_object()) out[text(l.get_object(), "iata")] = text(l.get_object(), "cca2");
  return out;
}

EdgePlan edgeFrom(const bj::object& o, Addresses& addresses, const std::map<std::string, std::string>& cca2) {
  EdgePlan e;
  const bool v6 = flag(o, "ipv6");
  e.ip = text(o, "ip");
  if (const std::string block = text(o, "block"); !block.empty()) {
    if (!e.ip.empty()) die("scenario: an edge has an \"ip\" or a \"block\", not both");
    e.ip = canonicalBlock(block);
  } else if (e.ip.empty()) {
    e.ip = v6 ? addresses.nextV6() : addresses.nextV4();
  } else {
    e.ip = canonical(e.ip, "edge address");
  }
  e.tls = flag(o, "tls", true);
  e.port = static_cast<int>(integer(o, "port", e.tls ? 443 : 80));
  e.colo = text(o, "colo");
  if (e.colo.empty()) die("scenario: every edge needs a \"colo\"");
  e.iata = text(o, "iata", e.colo);
  if (auto it = cca2.find(e.colo); it != cca2.end()) e.loc = it->second;
  e.rttMs = real(o, "rtt_ms", 20);
  e.jitterMs = real(o, "jitter_ms", 0);
  e.lossPct = real(o, "loss_pct", 0);
  if (e.jitterMs < 0 || e.lossPct < 0 || e.lossPct > 100)
    die("scenario: an edge's \"jitter_ms\" must be at least 0 and its \"loss_pct\" from 0 to 100");
  e.bandwidthMBs = real(o, "bandwidth_mb_s", 10);
  e.asn = integer(o, "asn", 13335);
  e.sourcePort = integer(o, "source_port", e.port);
  e.faults = strings(o, "faults");
  // The API server's catalogue holds addresses, not blocks: a block is found by scanning it.
  e.candidate = !e.isBlock() && flag(o, "candidate", true);
  checkFaults(e.faults);
  return e;
}

void generateEdges(const bj::object& g, Plan& plan, Addresses& addresses,
                   const std::map<std::string, std::string>& cca2) {
  Random rnd(static_cast<std::uint64_t>(integer(g, "seed", 1)));
  const auto count = static_cast<std::size_t>(integer(g, "count", 100));
  std::vector<std::string> centres = strings(g, "data_centres");
  if (centres.empty()) die("scenario: \"generate\" needs \"data_centres\"");
  const auto [rttLo, rttHi] = range(g, "rtt_ms", 8, 180);
  const auto [bwLo, bwHi] = range(g, "bandwidth_mb_s", 1.5, 60);
  const double ipv6Share = real(g, "ipv6_share", 0.1), tlsShare = real(g, "tls_share", 0.6),
               faultShare = real(g, "fault_share", 0.1);
  const double spread = real(g, "rtt_spread_ms", 8);  // how far a data centre's edges lie from each other
  std::vector<std::string> faults = strings(g, "faults");
  if (faults.empty())
    faults = {"blackhole",  "refused",    "reset",    "stall",           "wrong_uag",
              "lower_colo", "slow_trace", "bad_echo", "portcheck_fail:1"};
  checkFaults(faults);
  std::vector<std::int64_t> asns;
  for (const auto& a : list(g, "asns")) asns.push_back(a.to_number<std::int64_t>());
  if (asns.empty()) asns = {13335, 209242};
  std::vector<std::int64_t> tlsPorts, plainPorts;
  for (const auto& p : list(g, "tls_ports")) tlsPorts.push_back(p.to_number<std::int64_t>());
  for (const auto& p : list(g, "plain_ports")) plainPorts.push_back(p.to_number<std::int64_t>());
  if (tlsPorts.empty()) tlsPorts = {443, 2053, 8443};
  if (plainPorts.empty()) plainPorts = {80, 8080, 2052};
  // Each data centre sits at its own distance; its edges spread a little around it.
  std::map<std::string, double> base;
  for (const auto& c : centres) base[c] = round1(rnd.uniform(rttLo, rttHi));
  for (std::size_t i = 0; i < count; ++i) {
    EdgePlan e;
    e.colo = centres[rnd.index(centres.size())];
    e.iata = e.colo;
    if (auto it = cca2.find(e.colo); it != cca2.end()) e.loc = it->second;
    e.ip = rnd.uniform(0, 1) < ipv6Share ? addresses.nextV6() : addresses.nextV4();
    e.tls = rnd.uniform(0, 1) < tlsShare;
    e.port = static_cast<int>(e.tls ? tlsPorts[rnd.index(tlsPorts.size())] : plainPorts[rnd.index(plainPorts.size())]);
    e.sourcePort = e.port;
    e.rttMs = round1(base[e.colo] + rnd.uniform(0, spread));
    e.bandwidthMBs = round1(rnd.logUniform(bwLo, bwHi));
    e.asn = asns[rnd.index(asns.size())];
    if (rnd.uniform(0, 1) < faultShare) e.faults.push_back(faults[rnd.index(faults.size())]);
    plan.edges.push_back(std::move(e));
  }
}

}  // namespace

bool inLabBlocks(const std::string& address) {
  boost::system::error_code ec;
  const auto a = ip::make_address(address, ec);
  return !ec && inLabBlocks(a);
}

bool EdgePlan::has(const std::string& fault) const {
  for (const auto& f : faults)
    if (f == fault) return true;
  return false;
}

bool EdgePlan::passes() const {
  for (const auto& f : faults)
    if (kProbeFaults.count(f)) return false;
  if (tls && has("wrong_cert")) return false;
  // The connect has 1 s; the trace (a TLS handshake and one exchange) has 1 s as well.
  return rttMs < 900 && (tls ? 2 : 1) * rttMs < 900;
}

bool EdgePlan::passesWs() const {
  if (!passes() || has("bad_echo") || has("no_echo") || has("no_ws")) return false;
  return (tls ? 4 : 3) * rttMs < 1400;  // connect, handshake(s), upgrade, echo within 1.5 s
}

std::int64_t EdgePlan::expectedSourcePort() const {
  for (const auto& f : faults)
    if (f.rfind("portcheck_fail:", 0) == 0 && std::atoi(f.c_str() + 15) >= 3) return 0;  // three attempts, all refused
  return sourcePort;
}

std::vector<std::string> edgeAddresses(const EdgePlan& edge) {
  if (!edge.isBlock()) return {edge.ip};
  const auto slash = edge.ip.find('/');
  auto bytes = ip::make_address_v6(edge.ip.substr(0, slash)).to_bytes();
  const unsigned first = static_cast<unsigned>(bytes[14] << 8 | bytes[15]);
  const unsigned span = 1u << (128 - std::stoi(edge.ip.substr(slash + 1)));
  std::vector<std::string> out;
  out.reserve(span);
  for (unsigned n = first; n < first + span; ++n) {
    bytes[14] = static_cast<unsigned char>(n >> 8);
    bytes[15] = static_cast<unsigned char>(n);
    out.push_back(ip::address_v6(bytes).to_string());
  }
  return out;
}

std::string srvTargetHost(const std::string& target) {
  std::string s = target.empty() ? target : target.substr(0, target.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, ".ip") == 0) {
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

BuildSettings loadSettings(const std::string& path) {
  const bj::value v = loadJson(path);
  if (!v.is_object()) die(path + ": must hold an object");
  const auto& o = v.get_object();
  BuildSettings s;
  s.apiHost = text(o, "api_host");
  s.srvDomain = text(o, "srv_domain");
  s.srvToken = text(o, "srv_token");
  s.dohResolver = text(o, "doh_resolver");
  s.clientToken = text(o, "client_token");
  s.subToken = text(o, "sub_token");
  s.speedtestHost = text(o, "speedtest_host");
  s.portcheckHost = text(o, "portcheck_host");
  s.version = text(o, "version");
  s.quarlo = text(o, "quarlo");
  if (s.apiHost.empty() || s.srvDomain.empty() || s.srvToken.empty() || s.dohResolver.empty() ||
      s.speedtestHost.empty() || s.portcheckHost.empty())
    die(path + ": a setting is missing");
  return s;
}

Plan makePlan(const std::string& scenarioPath, const BuildSettings& settings, const std::string& dataDir) {
  const bj::value scenario = loadJson(scenarioPath);
  if (!scenario.is_object()) die(scenarioPath + ": must hold an object");
  const auto& root = scenario.get_object();
  Plan plan;
  plan.settings = settings;
  plan.description = text(root, "description");

  bj::value locations;
  if (auto it = root.find("locations"); it != root.end() && it->value().is_array()) {
    locations = it->value();
    plan.locationsText = bj::serialize(locations) + "\n";
  } else {
    const std::string path = dataDir + "/locations.json";
    locations = loadJson(path);
    plan.locationsText = readText(path);
  }
  const auto cca2 = countries(locations);

  Addresses addresses;
  addresses.reserve(kDnsStub);

  const auto& api = object(root, "api");
  plan.speedTarget = expand(text(api, "speed_target", "{speedtest_host}/__down?bytes=500000000"), settings);
  plan.tcpTarget = expand(text(api, "tcp_target", "{speedtest_host}"), settings);
  plan.latestVersion = text(api, "version", settings.version);
  plan.database = text(api, "database", "sqlite");
  if (plan.database != "sqlite" && plan.database != "postgresql")
    die("scenario: api.database is \"sqlite\" or \"postgresql\"");
  plan.catalogue = text(api, "catalogue", "import");
  if (plan.catalogue != "import" && plan.catalogue != "scan") die("scenario: api.catalogue is \"import\" or \"scan\"");
  plan.locations = text(api, "locations", "import");
  if (plan.locations != "import" && plan.locations != "compiled-in")
    die("scenario: api.locations is \"import\" or \"compiled-in\"");
  const bj::array defaultInstances = {bj::object{{"name", "api1"}, {"tls", true}, {"rtt_ms", 20}}};
  const bj::array& instances = api.contains("instances") ? list(api, "instances") : defaultInstances;
  unsigned nextInstance = 10;
  for (const auto& v : instances) {
    const auto& o = v.as_object();
    InstancePlan i;
    i.name = text(o, "name", "api" + std::to_string(plan.instances.size() + 1));
    if (i.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
      die("scenario: instance names use a-z, 0-9 and '-'");
    i.tls = flag(o, "tls", true);
    i.port = static_cast<int>(integer(o, "port", i.tls ? 443 : 80));
    i.address = text(o, "address");
    if (i.address.empty()) i.address = "198.19.0." + std::to_string(nextInstance++);
    i.address = canonical(i.address, "instance address");
    addresses.take(i.address);
    i.rttMs = real(o, "rtt_ms", 20);
    i.priority = static_cast<int>(integer(o, "priority", i.tls ? 1 : 10));
    i.weight = static_cast<int>(integer(o, "weight", 10));
    i.inSrv = flag(o, "srv", true);
    i.state = text(o, "state", "up");
    if (i.state != "up" && i.state != "refused" && i.state != "blackhole")
      die("scenario: instance state must be up, refused or blackhole");
    const std::string target = text(o, "target", i.name + ".ip." + settings.srvDomain + ".");
    i.host = srvTargetHost(target);
    plan.instances.push_back(std::move(i));
  }
  if (const auto& fb = object(api, "fallback"); !fb.empty()) {
    InstancePlan i;
    i.name = "fallback";
    i.fallback = true;
    i.inSrv = false;
    i.tls = false;
    i.port = 2052;
    i.address = canonical(text(fb, "address", "198.19.0.9"), "fallback address");
    addresses.take(i.address);
    i.rttMs = real(fb, "rtt_ms", 20);
    i.state = text(fb, "state", "up");
    i.host = settings.apiHost;
    plan.instances.push_back(std::move(i));
  }

  const auto& dns = object(root, "dns");
  plan.systemDns = text(dns, "system", "ok");  // for the SRV lookup
  plan.systemDnsHosts = text(dns, "system_hosts", "ok");
  plan.doh = text(dns, "doh", "ok");
  plan.resolverOptions = text(dns, "resolver_options");
  plan.dnsRttMs = real(dns, "rtt_ms", 2);
  plan.dohRttMs = real(dns, "doh_rtt_ms", 10);
  if (auto it = dns.find("extra_records"); it != dns.end()) plan.extraRecords = it->value();
  plan.traceHosts = strings(root, "trace_hosts");
  plan.legacyGost = text(object(root, "gost"), "duplicate", "gost3") == "legacy";
  if (root.contains("authoritative_dns")) {
    const auto& auth = object(root, "authoritative_dns");
    plan.authZone = text(auth, "zone", "cdn.lab.test");
    plan.authName = text(auth, "name", "best." + plan.authZone);
  }

  for (const auto& v : list(root, "edges")) {
    if (!v.is_object()) die("scenario: every edge must be an object");
    auto e = edgeFrom(v.get_object(), addresses, cca2);
    plan.edges.push_back(std::move(e));
  }
  if (const auto& g = object(root, "generate"); !g.empty()) generateEdges(g, plan, addresses, cca2);

  // One wire rule per address: edges that share an address must agree on its delay.
  std::map<std::string, std::tuple<double, double, double, bool>> perAddress;
  std::set<std::pair<std::string, int>> endpoints;
  for (const auto& e : plan.edges) {
    if (!endpoints.insert({e.ip, e.port}).second)
      die("scenario: two edges at " + e.ip + " port " + std::to_string(e.port));
    const std::tuple<double, double, double, bool> rule{e.rttMs, e.jitterMs, e.lossPct, e.has("blackhole")};
    auto [it, fresh] = perAddress.emplace(e.ip, rule);
    if (!fresh && it->second != rule)
      die("scenario: the edges at " + e.ip + " disagree on delay, jitter, loss or black hole");
    for (const auto& i : plan.instances)
      if (i.address == e.ip) die("scenario: " + e.ip + " is both an edge and an instance");
  }
  // A block's one listener takes its port on every address of the network's namespace.
  for (const auto& b : plan.edges) {
    if (!b.isBlock()) continue;
    if (b.port == 53 || b.port == 443)
      die("scenario: the block " + b.ip + " cannot use port 53 or 443 (the name service's)");
    for (const auto& e : plan.edges) {
      if (&e == &b) continue;
      if (e.port == b.port) die("scenario: the block " + b.ip + " needs port " + std::to_string(b.port) + " to itself");
      if (e.isBlock()) die("scenario: a scenario has one block at most");
      if (inBlock(e.ip, b.ip)) die("scenario: " + e.ip + " overlaps the block " + b.ip);
    }
    for (const auto& i : plan.instances)
      if (i.port == b.port || inBlock(i.address, b.ip))
        die("scenario: the instance " + i.name + " collides with the block " + b.ip);
  }
  return plan;
}

}  // namespace quarlo::lab
