#include "plan.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common.hpp"

namespace quarlo::lab {
namespace {

namespace ip = boost::asio::ip;

const std::set<std::string> kKnownFaults = {
    "blackhole",          "refused",           "reset",          "stall",    "wrong_uag", "no_uag", "lower_colo",
    "slow_trace",         "slow_trace_body",   "endless_trace",  "bad_echo", "no_echo",   "no_ws",  "wrong_cert",
    "chunk_size_endless", "chunk_ext_endless", "trailer_endless"};

// Faults that lose the address in the connectivity probe. trailer_endless is not one: it hits
// only the download, whose bytes before the trailer still count.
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

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path);
  out << content;
  if (!out) die("cannot write " + path);
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr int kWireMtu = 9000;

std::string hostPrefix(const std::string& a) { return a.find(':') == std::string::npos ? a + "/32" : a + "/128"; }

std::string listenUrl(const InstancePlan& i) {
  const std::string host = i.address.find(':') == std::string::npos ? i.address : "[" + i.address + "]";
  return std::string(i.tls ? "https://" : "http://") + host + ":" + std::to_string(i.port);
}

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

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
    std::ifstream in(path, std::ios::binary);
    plan.locationsText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  std::map<std::string, std::pair<double, bool>> perAddress;
  std::set<std::pair<std::string, int>> endpoints;
  for (const auto& e : plan.edges) {
    if (!endpoints.insert({e.ip, e.port}).second)
      die("scenario: two edges at " + e.ip + " port " + std::to_string(e.port));
    const std::pair<double, bool> rule{e.rttMs, e.has("blackhole")};
    auto [it, fresh] = perAddress.emplace(e.ip, rule);
    if (!fresh && it->second != rule) die("scenario: the edges at " + e.ip + " disagree on delay or black hole");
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

void writePlan(const Plan& plan, const std::string& dir) {
  const BuildSettings& s = plan.settings;
  const bool dohInLab = [&] {
    boost::system::error_code ec;
    const auto a = ip::make_address(s.dohResolver, ec);
    return !ec && inLabBlocks(a);
  }();

  // The wire: one-way delays, half of each round trip. Without faults, black-holed edges are
  // reachable (a scanned catalogue is built before the faults are turned on).
  // One rule per edge address (the plan has made sure the edges at one address agree on it).
  std::set<std::string> seen;
  std::vector<const EdgePlan*> firstAtAddress;
  for (const auto& e : plan.edges)
    if (seen.insert(e.ip).second) firstAtAddress.push_back(&e);
  auto wireRules = [&](bool faults) {
    std::string rules = "default 0\n";
    rules += std::string(kDnsStub) + " " + fmt(plan.dnsRttMs / 2) + "\n";
    rules += s.dohResolver + " " + fmt(plan.dohRttMs / 2) + "\n";
    for (const auto& i : plan.instances)
      rules += i.address + " " + (i.state == "blackhole" ? std::string("drop") : fmt(i.rttMs / 2)) + "\n";
    for (const EdgePlan* e : firstAtAddress) {
      const std::string delay = faults && e->has("blackhole") ? std::string("drop") : fmt(e->rttMs / 2);
      for (const auto& a : edgeAddresses(*e)) rules += a + " " + delay + "\n";
    }
    return rules;
  };
  const bool scan = plan.catalogue == "scan";
  writeFile(dir + "/wire.rules", wireRules(true));
  writeFile(dir + "/wire.live.rules", wireRules(!scan));

  // Interfaces and routes. The client reaches only the lab's blocks and the resolver's address.
  // The MTU is raised for throughput, but only to 9000: with 64 KiB segments a 128 KiB receive
  // buffer holds two of them, the receiver's window stops growing, and TLS downloads stall far
  // below the edges' bandwidth.
  std::string client;
  client += "link set dev lab0 mtu " + std::to_string(kWireMtu) + " txqueuelen 10000 up\n";
  client += std::string("addr add ") + kClientV4 + "/32 dev lab0\n";
  client += std::string("addr add ") + kClientV6 + "/128 dev lab0 nodad\n";
  client += std::string("route add 198.19.0.0/16 dev lab0 src ") + kClientV4 + "\n";
  if (!dohInLab) client += "route add " + s.dohResolver + "/32 dev lab0 src " + kClientV4 + "\n";
  client += std::string("route add 2001:2::/64 dev lab0 src ") + kClientV6 + "\n";
  client += std::string("link add ") + kNoV4Interface + " type veth peer name v6peer\n";
  client += std::string("addr add ") + kNoV4Address + "/128 dev " + kNoV4Interface + " nodad\n";
  client += std::string("link set dev ") + kNoV4Interface + " up\nlink set dev v6peer up\n";
  writeFile(dir + "/client.batch", client);

  std::string net;
  net += "link set dev lab0 mtu " + std::to_string(kWireMtu) + " txqueuelen 10000 up\n";
  net += std::string("addr add ") + kDnsStub + "/32 dev lo\n";
  net += "addr add " + s.dohResolver + "/32 dev lo\n";
  for (const auto& i : plan.instances)
    net += "addr add " + hostPrefix(i.address) + " dev lo" +
           (i.address.find(':') != std::string::npos ? " nodad" : "") + "\n";
  for (const auto& a : seen) {
    if (a.find('/') != std::string::npos)
      net += "route add local " + a + " dev lo\n";  // every address of the block is ours
    else net += "addr add " + hostPrefix(a) + " dev lo" + (a.find(':') != std::string::npos ? " nodad" : "") + "\n";
  }
  net += "route add 198.18.0.0/16 dev lab0\n";
  net += "route add 2001:2:0:ff::/64 dev lab0\n";
  writeFile(dir + "/net.batch", net);

  std::string resolv = std::string("nameserver ") + kDnsStub + "\n";
  if (!plan.resolverOptions.empty()) resolv += "options " + plan.resolverOptions + "\n";
  writeFile(dir + "/resolv.conf", resolv);
  writeFile(dir + "/hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
  // Host lookups by the files and the lab's DNS stub only: a host whose nsswitch.conf asks
  // systemd-resolved (over a socket that namespaces do not separate) would answer from outside.
  writeFile(dir + "/nsswitch.conf",
            "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\nprotocols: files\n"
            "services: files\nethers: files\nrpc: files\nnetgroup: files\n");

  // Certificates: one per name the edges serve, one per HTTPS instance, the resolver's IP one.
  std::string certs;
  certs += "edge-speed DNS:" + s.speedtestHost + "\n";
  certs += "edge-port DNS:" + s.portcheckHost + "\n";
  for (std::size_t i = 0; i < plan.traceHosts.size(); ++i)
    certs += "edge-trace" + std::to_string(i) + " DNS:" + plan.traceHosts[i] + "\n";
  certs += "wrong DNS:wrong-name.lab.invalid\n";
  certs += "doh IP:" + s.dohResolver + "\n";
  for (const auto& i : plan.instances)
    if (i.tls) certs += "api-" + i.name + " DNS:" + (i.host.empty() ? std::string("empty.lab.invalid") : i.host) + "\n";
  writeFile(dir + "/certs.tsv", certs);

  // Name service.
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
    const std::string type = i.address.find(':') == std::string::npos ? "A" : "AAAA";
    records.push_back(bj::object{{"name", i.name + ".ip." + s.srvDomain}, {"type", type}, {"address", i.address}});
    if (!i.host.empty()) records.push_back(bj::object{{"name", i.host}, {"type", type}, {"address", i.address}});
  }
  if (plan.extraRecords.is_array())
    for (const auto& r : plan.extraRecords.get_array()) records.push_back(r);
  bj::object dnsConfig;
  dnsConfig["stub"] = bj::object{
      {"addresses", bj::array{kDnsStub}}, {"port", 53}, {"mode", plan.systemDns}, {"other_mode", plan.systemDnsHosts}};
  dnsConfig["doh"] = bj::object{{"address", s.dohResolver},
                                {"port", 443},
                                {"cert", dir + "/certs/doh.pem"},
                                {"key", dir + "/certs/doh.key"},
                                {"mode", plan.doh}};
  dnsConfig["records"] = records;
  writeFile(dir + "/dns.json", bj::serialize(dnsConfig) + "\n");

  // The edge farm.
  bj::array certList;
  auto certEntry = [&](const std::string& stem, const std::string& name) {
    certList.push_back(bj::object{{"names", bj::array{bj::value(name)}},
                                  {"cert", dir + "/certs/" + stem + ".pem"},
                                  {"key", dir + "/certs/" + stem + ".key"}});
  };
  certEntry("edge-speed", s.speedtestHost);
  certEntry("edge-port", s.portcheckHost);
  for (std::size_t i = 0; i < plan.traceHosts.size(); ++i)
    certEntry("edge-trace" + std::to_string(i), plan.traceHosts[i]);
  bj::array edges, healthyEdges, candidates, truthEdges;
  std::string ranges;
  for (const auto& e : plan.edges) {
    bj::array faults;
    for (const auto& f : e.faults) faults.push_back(bj::value(f));
    bj::object edge{{"ip", e.ip},
                    {"port", e.port},
                    {"tls", e.tls},
                    {"colo", e.colo},
                    {"loc", e.loc},
                    {"bandwidth", e.bandwidthMBs * 1024 * 1024},
                    {"source_port", e.sourcePort},
                    {"faults", faults}};
    edges.push_back(edge);
    edge["faults"] = bj::array{};
    healthyEdges.push_back(std::move(edge));
    // A scan is told the listed addresses and their AS numbers, not the ports: it finds those.
    if (e.candidate) ranges += e.ip + " asn=" + std::to_string(e.asn) + "\n";
    if (e.candidate)
      candidates.push_back(bj::object{{"ip", e.ip},
                                      {"port", e.port},
                                      {"source_port", e.sourcePort},
                                      {"iata", e.iata},
                                      {"tls", e.tls},
                                      {"asn", e.asn},
                                      {"tcp_delay", static_cast<std::int64_t>(std::llround(e.rttMs))},
                                      {"speed", static_cast<std::int64_t>(std::llround(e.bandwidthMBs * 1024))}});
    truthEdges.push_back(bj::object{{"ip", e.ip},
                                    {"port", e.port},
                                    {"tls", e.tls},
                                    {"colo", e.colo},
                                    {"iata", e.iata},
                                    {"asn", e.asn},
                                    {"rtt_ms", e.rttMs},
                                    {"bandwidth_mb_s", e.bandwidthMBs},
                                    {"source_port", e.sourcePort},
                                    {"expected_source_port", e.expectedSourcePort()},
                                    {"faults", faults},
                                    {"candidate", e.candidate},
                                    {"passes", e.passes()},
                                    {"passes_ws", e.passesWs()}});
  }
  bj::object farm{{"speedtest_host", s.speedtestHost},
                  {"portcheck_host", s.portcheckHost},
                  {"certs", certList},
                  {"wrong_cert", bj::object{{"cert", dir + "/certs/wrong.pem"}, {"key", dir + "/certs/wrong.key"}}},
                  {"edges", edges}};
  // The farm reads edges.live.json (and again on SIGHUP); edges.json keeps the planned faults.
  writeFile(dir + "/edges.json", bj::serialize(farm) + "\n");
  if (scan) farm["edges"] = healthyEdges;
  writeFile(dir + "/edges.live.json", bj::serialize(farm) + "\n");
  if (scan) writeFile(dir + "/ranges", ranges);
  writeFile(dir + "/candidates.json", bj::serialize(candidates) + "\n");
  writeFile(dir + "/locations.json", plan.locationsText);

  // API instances: name, listener, state, certificate stem.
  std::string inst;
  bj::array truthInstances;
  for (const auto& i : plan.instances) {
    inst += i.name + "\t" + listenUrl(i) + "\t" + i.state + "\t" + (i.tls ? "api-" + i.name : std::string("-")) + "\n";
    truthInstances.push_back(bj::object{{"name", i.name},
                                        {"address", i.address},
                                        {"port", i.port},
                                        {"tls", i.tls},
                                        {"rtt_ms", i.rttMs},
                                        {"priority", i.priority},
                                        {"srv", i.inSrv},
                                        {"state", i.state},
                                        {"host", i.host},
                                        {"fallback", i.fallback}});
  }
  writeFile(dir + "/instances.tsv", inst);

  std::string env;
  env += "LAB_DESCRIPTION=" + shellQuote(plan.description) + "\n";
  env += "LAB_SPEED_TARGET=" + shellQuote(plan.speedTarget) + "\n";
  env += "LAB_TCP_TARGET=" + shellQuote(plan.tcpTarget) + "\n";
  env += "LAB_LATEST_VERSION=" + shellQuote(plan.latestVersion) + "\n";
  env += "LAB_SUB_TOKEN=" + shellQuote(s.subToken) + "\n";
  env += "LAB_CLIENT_TOKEN=" + shellQuote(s.clientToken) + "\n";
  env += "LAB_SPEEDTEST_HOST=" + shellQuote(s.speedtestHost) + "\n";
  env += "LAB_PORTCHECK_HOST=" + shellQuote(s.portcheckHost) + "\n";
  env += "LAB_API_HOST=" + shellQuote(s.apiHost) + "\n";
  env += "LAB_SRV_DOMAIN=" + shellQuote(s.srvDomain) + "\n";
  env += "LAB_DOH_RESOLVER=" + shellQuote(s.dohResolver) + "\n";
  env += "LAB_GOST_LEGACY=" + std::string(plan.legacyGost ? "1" : "0") + "\n";
  env += "LAB_DATABASE=" + plan.database + "\n";
  env += "LAB_CATALOGUE=" + plan.catalogue + "\n";
  env += "LAB_EDGE_COUNT=" + std::to_string(plan.edges.size()) + "\n";
  if (!plan.authZone.empty()) {
    env += "LAB_AUTH_DNS_ZONE=" + shellQuote(plan.authZone) + "\nLAB_AUTH_DNS_NAME=" + shellQuote(plan.authName) + "\n";
    env += std::string("LAB_AUTH_DNS=") + kAuthDnsV4 + "\nLAB_AUTH_DNS6=" + kAuthDnsV6 + "\n";
    env += std::string("LAB_AUTH_DNS_SILENT=") + kSilentDns + "\n";
  }
  writeFile(dir + "/lab.env", env);

  bj::object truth;
  truth["description"] = plan.description;
  truth["client"] = bj::object{
      {"ipv4", kClientV4}, {"ipv6", kClientV6}, {"interface", "lab0"}, {"no_ipv4_interface", kNoV4Interface}};
  truth["dns"] =
      bj::object{{"system", plan.systemDns}, {"doh", plan.doh}, {"stub", kDnsStub}, {"doh_address", s.dohResolver}};
  truth["speed_target"] = plan.speedTarget;
  truth["tcp_target"] = plan.tcpTarget;
  truth["instances"] = truthInstances;
  truth["edges"] = truthEdges;
  writeFile(dir + "/truth.json", bj::serialize(truth) + "\n");
}

}  // namespace quarlo::lab
