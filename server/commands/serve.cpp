#include "server/commands/serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include <build_settings.hpp>

#include "model/forms.hpp"
#include "net/flags.hpp"
#include "net/os.hpp"
#include "server/commands/database_options.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/router.hpp"
#include "server/front/http_front.hpp"
#include "server/front/log_queue.hpp"
#include "server/store/expiry.hpp"

namespace quarlo::server {

namespace {

constexpr const char* kDefaultListen = "http://127.0.0.1:2052";
constexpr const char* kDefaultSubTokenEnv = "QUARLO_SUB_TOKEN";
constexpr std::chrono::hours kExpiryInterval{1};
constexpr std::chrono::milliseconds kExpiryStopWait{500};
constexpr std::chrono::milliseconds kChoresStopWait{1000};

// The command line, as given.
struct ServeFlags {
  DbOptions db;
  std::vector<std::string> listen, trustedProxies;
  std::string cert, key, speedTarget, tcpTarget, version, subTokenEnv, clientTokenEnv, metricsListen, publicUrl;
  std::int64_t subMax = 0, maxBody = 0, readTimeout = 0, writeTimeout = 0, grace = 0, workers = 0, maxConns = 0,
               maxConnsPerClient = 0, maxConnsPer24 = 0, maxConnsPer56 = 0, maxConnsPer48 = 0;
  std::int64_t subPerNetwork = 0, subPerIpv4Slash16 = 0, subPerIpv6Slash56 = 0, subPerIpv6Slash32 = 0,
               subMaxRecords = 0, subExpireDays = 0;
  bool subPerUpload = false;
};

void declareFlags(net::FlagSet& flags, ServeFlags& f) {
  addDbOptions(flags, f.db);
  const std::string speedHost(settings::kSpeedtestHost);
  const std::string buildVersion = std::to_string(settings::kVersionMajor) + "." +
                                   std::to_string(settings::kVersionMinor) + "." +
                                   std::to_string(settings::kVersionPatch);
  flags.addStringList(
      "listen", &f.listen,
      "listener http://ADDR:PORT or https://ADDR:PORT, repeatable (default " + std::string(kDefaultListen) + ")");
  flags.addStringList("trusted-proxy", &f.trustedProxies,
                      "reverse proxy ADDR or ADDR/PREFIX whose last X-Forwarded-For entry names the client, "
                      "repeatable (no proxy is trusted by default)");
  flags.addString("metrics-listen", &f.metricsListen, "",
                  "listener http://ADDR:PORT serving only /metrics (Prometheus); off when empty");
  flags.addString("public-url", &f.publicUrl, "",
                  "https://HOST[:PORT] where clients reach this server, for the feed address /subscribe shows "
                  "(default: the scheme and Host of the page's request)");
  flags.addString("cert", &f.cert, "", "PEM certificate chain for the https listeners");
  flags.addString("key", &f.key, "", "PEM private key for the https listeners");
  flags.addString("speed-target", &f.speedTarget, model::defaultSpeedTarget(speedHost),
                  "download target served by /speed (host and path, no scheme)");
  flags.addString("tcp-target", &f.tcpTarget, speedHost, "trace host served by /tcpurl (no scheme)");
  flags.addString("version", &f.version, buildVersion, "latest release served by /version");
  flags.addString("sub-token-env", &f.subTokenEnv, "",
                  "environment variable holding the subscription token (default " + std::string(kDefaultSubTokenEnv) +
                      "; unset: uploads are refused)");
  flags.addString(
      "client-token-env", &f.clientTokenEnv, "",
      "environment variable holding the client token; when set, API requests must carry User-Agent QUARLO/<token>");
  flags.addInt("sub-max-entries", &f.subMax, 1000, "most results one subscription upload may hold");
  // Past any of these a new uploader of the network is refused (503) until records expire.
  flags.addInt("sub-per-network", &f.subPerNetwork, 32, "most subscriptions per IPv4 /24 and per IPv6 /48");
  flags.addInt("sub-per-ipv4-16", &f.subPerIpv4Slash16, 1024, "most subscriptions per IPv4 /16");
  flags.addInt("sub-per-ipv6-56", &f.subPerIpv6Slash56, 8, "most subscriptions per IPv6 /56");
  flags.addInt("sub-per-ipv6-32", &f.subPerIpv6Slash32, 1024, "most subscriptions per IPv6 /32");
  flags.addInt("sub-max-records", &f.subMaxRecords, 100'000,
               "most subscriptions stored; past it a new one is refused (503), renewals still work");
  flags.addInt("sub-expire-days", &f.subExpireDays, 30, "days after which a subscription not renewed is removed");
  flags.addBool("sub-per-upload", &f.subPerUpload, false,
                "give every upload a subscription and code of its own instead of renewing its uploader's");
  flags.addInt("max-body", &f.maxBody, 1 << 20, "largest request body in bytes");
  flags.addInt("read-timeout", &f.readTimeout, 10,
               "seconds a client has to send a whole request, and the longest idle wait");
  flags.addInt("write-timeout", &f.writeTimeout, 60, "seconds a client has to read a reply");
  flags.addInt("shutdown-grace", &f.grace, 10,
               "seconds requests in progress may take to finish after SIGTERM or SIGINT");
  flags.addInt("workers", &f.workers, 4, "threads (and database connections) answering requests");
  flags.addInt("max-connections", &f.maxConns, 10000, "most connections open at once");
  flags.addInt("max-connections-per-client", &f.maxConnsPerClient, 64,
               "most connections open at once from one IPv4 address or IPv6 /64 (trusted proxies are not counted)");
  flags.addInt("max-connections-per-ipv4-24", &f.maxConnsPer24, 256,
               "most connections open at once from one IPv4 /24, all its addresses together");
  flags.addInt("max-connections-per-ipv6-56", &f.maxConnsPer56, 128,
               "most connections open at once from one IPv6 /56, all its /64s together");
  flags.addInt("max-connections-per-ipv6-48", &f.maxConnsPer48, 256,
               "most connections open at once from one IPv6 /48, all its /56s together");
  // Upper bounds far beyond any sensible setting, low enough that no conversion (seconds to
  // milliseconds, counts to sizes) can overflow.
  struct Range {
    const char* name;
    std::int64_t least, most;
  };
  constexpr std::int64_t kDay = 86'400;
  for (const Range r :
       {Range{"sub-max-entries", 1, 1'000'000}, Range{"sub-per-network", 1, 1'000'000},
        Range{"sub-per-ipv4-16", 1, 1'000'000'000}, Range{"sub-per-ipv6-56", 1, 1'000'000},
        Range{"sub-per-ipv6-32", 1, 1'000'000'000}, Range{"sub-max-records", 1, 1'000'000'000},
        Range{"sub-expire-days", 1, 36'500}, Range{"max-body", 1, std::int64_t{1} << 30},
        Range{"read-timeout", 1, kDay}, Range{"write-timeout", 1, kDay}, Range{"shutdown-grace", 0, kDay},
        Range{"workers", 1, 1024}, Range{"max-connections", 1, 10'000'000},
        Range{"max-connections-per-client", 1, 10'000'000}, Range{"max-connections-per-ipv4-24", 1, 10'000'000},
        Range{"max-connections-per-ipv6-56", 1, 10'000'000}, Range{"max-connections-per-ipv6-48", 1, 10'000'000}})
    flags.checkInt(r.name, [r](std::int64_t v) -> Status {
      if (v < r.least || v > r.most)
        return quarlo::fail("must be from " + std::to_string(r.least) + " to " + std::to_string(r.most));
      return {};
    });
}

// What the command line asks for, checked.
struct ServePlan {
  ServiceConfig config;
  std::vector<ListenPoint> points;
  std::optional<TlsFiles> tls;
  std::optional<ListenPoint> metrics;
  FrontLimits limits;
  std::string databaseUrl;
  std::chrono::days subExpiry{30};
};

// A token from the environment. `required`: the variable was named on the command line.
Expected<std::optional<Digest>> tokenFromEnv(const std::string& name, bool required) {
  if (name.empty()) return std::optional<Digest>();
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') {
    if (required) return fail("environment variable " + name + " is not set");
    return std::optional<Digest>();
  }
  for (const char* p = v; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    // The token travels in a URL path: only characters that need no escaping.
    if (!ok) return fail("the token in " + name + " may hold only letters, digits and - . _ ~");
  }
  return std::optional<Digest>(sha256(v));
}

bool parseVersion(const std::string& text, std::int64_t& major, std::int64_t& minor, std::int64_t& patch) {
  std::int64_t parts[3] = {0, 0, 0};
  std::size_t part = 0, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || ++part > 2) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits;
    } else {
      return false;
    }
  }
  if (part != 2 || digits == 0) return false;
  major = parts[0], minor = parts[1], patch = parts[2];
  return true;
}

// The settings the endpoints answer from; the failure is the complaint about the command line.
Expected<ServiceConfig> serviceConfig(const ServeFlags& f) {
  ServiceConfig config;
  config.speedTarget = f.speedTarget;
  config.tcpTarget = f.tcpTarget;
  config.subMaxEntries = static_cast<std::size_t>(f.subMax);
  const auto count = [](std::int64_t v) { return static_cast<std::size_t>(v); };
  config.subCaps.ipv4 = {{24, count(f.subPerNetwork)}, {16, count(f.subPerIpv4Slash16)}};
  config.subCaps.ipv6 = {
      {56, count(f.subPerIpv6Slash56)}, {48, count(f.subPerNetwork)}, {32, count(f.subPerIpv6Slash32)}};
  config.subCaps.total = count(f.subMaxRecords);
  config.subPerUpload = f.subPerUpload;
  if (Status e = checkTarget(f.speedTarget); !e) return fail("-speed-target " + e.error());
  if (Status e = checkTarget(f.tcpTarget); !e) return fail("-tcp-target " + e.error());
  if (!parseVersion(f.version, config.major, config.minor, config.patch)) return fail("-version must look like 0.1.12");
  auto sub = tokenFromEnv(f.subTokenEnv.empty() ? kDefaultSubTokenEnv : f.subTokenEnv, !f.subTokenEnv.empty());
  if (!sub) return sub.failure();
  config.subToken = *sub;
  auto client = tokenFromEnv(f.clientTokenEnv, true);
  if (!client) return client.failure();
  config.clientToken = *client;
  if (!f.publicUrl.empty()) {
    std::string_view url = f.publicUrl;
    while (url.ends_with('/')) url.remove_suffix(1);
    bool ok = (url.starts_with("https://") || url.starts_with("http://")) && url.find("://") + 3 < url.size();
    for (unsigned char c : url) ok = ok && c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\';
    if (!ok || url.find_first_of("?#") != std::string_view::npos)
      return fail("-public-url must look like https://sub.example.com, without a query");
    config.publicUrl = std::string(url);
  }
  for (const auto& text : f.trustedProxies) {
    auto range = parseAddressRange(text);
    if (!range) return fail("-trusted-proxy " + range.error());
    config.trustedProxies.push_back(*range);
  }
  return config;
}

// The API listeners, their certificate and the metrics listener.
Status planListeners(const ServeFlags& f, ServePlan& plan) {
  for (const auto& l : f.listen.empty() ? std::vector<std::string>{kDefaultListen} : f.listen) {
    auto point = parseListenUrl(l);
    if (!point) return point.failure();
    plan.points.push_back(*point);
  }
  if (!f.cert.empty() || !f.key.empty()) {
    if (f.cert.empty() || f.key.empty()) return fail("-cert and -key go together");
    plan.tls = TlsFiles{f.cert, f.key};
  }
  for (const auto& s : plan.points)
    if (s.tls && !plan.tls) return fail("https listeners need a certificate and a key (-cert, -key)");
  if (!f.metricsListen.empty()) {
    auto point = parseListenUrl(f.metricsListen);
    if (!point) return fail("-metrics-listen: " + point.error());
    if (point->tls) return fail("-metrics-listen takes an http:// listener");
    plan.metrics = *point;
  }
  return {};
}

FrontLimits frontLimits(const ServeFlags& f) {
  FrontLimits limits;
  limits.bodyLimit = static_cast<std::size_t>(f.maxBody);
  limits.readTimeout = std::chrono::seconds(f.readTimeout);
  limits.writeTimeout = std::chrono::seconds(f.writeTimeout);
  limits.shutdownGrace = std::chrono::seconds(f.grace);
  limits.workers = static_cast<std::size_t>(f.workers);
  limits.maxConnections = static_cast<std::size_t>(f.maxConns);
  limits.maxConnectionsPerClient = static_cast<std::size_t>(f.maxConnsPerClient);
  limits.maxConnectionsPer24 = static_cast<std::size_t>(f.maxConnsPer24);
  limits.maxConnectionsPer56 = static_cast<std::size_t>(f.maxConnsPer56);
  limits.maxConnectionsPer48 = static_cast<std::size_t>(f.maxConnsPer48);
  return limits;
}

Expected<ServePlan> plan(const ServeFlags& f, std::ostream& err) {
  ServePlan plan;
  auto config = serviceConfig(f);
  if (!config) return config.failure();
  plan.config = std::move(*config);
  if (Status s = planListeners(f, plan); !s) return s.failure();
  plan.limits = frontLimits(f);
  plan.subExpiry = std::chrono::days(f.subExpireDays);
  plan.limits.trustedProxies = plan.config.trustedProxies;
  auto url = databaseUrl(f.db, err);
  if (!url) return url.failure();
  plan.databaseUrl = std::move(*url);
  return plan;
}

// Descriptors the server holds besides its API connections: the listeners, the metrics listener
// and its connections, the database connections (a SQLite connection keeps its database, journal
// and shared-memory files open), the standard streams, and room for the libraries' own.
std::uint64_t descriptorsBesidesConnections(const ServePlan& plan) {
  return plan.points.size() + (plan.metrics ? 1 + plan.limits.metricsConnections : 0) + 3 * plan.limits.workers + 64;
}

// Most systems start a program with room for 1,024 open files; -max-connections needs more.
// Raises the soft limit toward that, within the hard limit; where it does not fit, serves fewer
// connections and says so.
void fitDescriptors(ServePlan& plan, std::ostream& err) {
  const std::uint64_t besides = descriptorsBesidesConnections(plan);
  const std::uint64_t wanted = besides + plan.limits.maxConnections;
  const std::uint64_t limit = net::raiseOpenFileLimit(wanted);
  if (limit >= wanted) return;
  const std::uint64_t fits = limit > besides ? limit - besides : 1;
  err << "quarlo-server: the open-file limit is " << limit << ": serving at most " << fits
      << " connections at once, not -max-connections " << plan.limits.maxConnections << "\n";
  plan.limits.maxConnections = static_cast<std::size_t>(fits);
}

// "32 per IPv4 /24, 1024 per IPv4 /16, ..."
std::string capsText(const SubscriptionCaps& caps) {
  std::string out;
  for (const auto& [family, list] : {std::pair{"IPv4", &caps.ipv4}, std::pair{"IPv6", &caps.ipv6}})
    for (const NetworkCap& cap : *list)
      out += (out.empty() ? "" : ", ") + std::to_string(cap.records) + " per " + family + " /" +
             std::to_string(cap.prefix);
  return out;
}

// What the operator sees at start: where the data is, what is checked, where it listens.
void announce(const ServePlan& plan, const HttpFront& front, std::ostream& err) {
  err << "quarlo-server: database " << redactDatabaseUrl(plan.databaseUrl) << "\n";
  const ServiceConfig& c = plan.config;
  err << "quarlo-server: subscriptions " << (c.subToken ? "enabled" : "disabled (no token configured)") << " ("
      << (c.subPerUpload ? "one per upload" : "one per uploader") << ", at most " << capsText(c.subCaps) << " and "
      << c.subCaps.total << " in all, removed after " << plan.subExpiry.count()
      << " days without renewal); client token " << (plan.config.clientToken ? "required" : "not checked") << "\n";
  for (const auto& e : front.endpoints()) err << "quarlo-server: listening on " << e << "\n";
  if (plan.metrics) err << "quarlo-server: metrics on " << front.metricsEndpoint() << "/metrics\n";
  err << std::flush;
}

// Writes a whole line to `fd`, giving up on an error.
void writeLine(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Opens the store and the listeners, then serves until a signal ends it.
int run(const ServePlan& plan, std::ostream& err) {
  auto store = openStore(plan.databaseUrl, plan.limits.workers);
  if (!store) {
    err << "quarlo-server: " << store.error() << "\n";
    return 1;
  }
  // The catalogue is read whole before anything is served, then followed from a thread.
  Catalogue catalogue;
  if (Status e = catalogue.refresh(**store); !e) {
    err << "quarlo-server: reading the catalogue: " << e.error() << "\n";
    return 1;
  }
  Router router(plan.config, **store, catalogue);
  // Access-log lines go through a queue to a writer thread: a log reader that stops reading
  // costs log lines, never the serving. One write per line, so lines never interleave.
  auto mu = std::make_shared<std::mutex>();
  LogQueue logQueue([&err, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    if (&err == &std::cerr) {
      // Standard error is written with write(2), not through stdio: a writer stuck on a reader
      // that stopped must not hold the stdio lock that the process's exit takes.
      writeLine(STDERR_FILENO, line);
    } else {
      err << line << '\n' << std::flush;
    }
  });
  CatalogueFollower follower(
      **store, catalogue, [&logQueue](std::string_view line) { logQueue.push(wallClock() + " " + std::string(line)); });
  LiveCodesFollower codes(**store, router.liveCodes(),
                          [&logQueue](std::string_view line) { logQueue.push(wallClock() + " " + std::string(line)); });
  HttpFront front(router, plan.limits, [&logQueue](std::string_view line) { logQueue.push(line); });
  if (Status e = front.listen(plan.points, plan.tls); !e) {
    err << "quarlo-server: " << e.error() << "\n";
    return 1;
  }
  if (plan.metrics) {
    if (Status e = front.listenMetrics(*plan.metrics); !e) {
      err << "quarlo-server: metrics: " << e.error() << "\n";
      return 1;
    }
  }
  announce(plan, front, err);
  SubscriptionExpiry expiry(**store, plan.subExpiry, kExpiryInterval,
                            [&logQueue](std::string_view line) { logQueue.push(line); });
  std::signal(SIGPIPE, SIG_IGN);
  bool finished = front.run(/*handleSignals*/ true);
  // A sweep or a catalogue check inside a stalled database call must not hold up the exit either:
  // the chores share one wait, so a stalled database costs it once, not once per chore.
  const auto choresDeadline = std::chrono::steady_clock::now() + kChoresStopWait;
  const auto left = [&choresDeadline] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      choresDeadline - std::chrono::steady_clock::now()));
  };
  finished = expiry.stop(std::min(kExpiryStopWait, left())) && finished;
  finished = follower.stop(left()) && finished;
  finished = codes.stop(left()) && finished;
  logQueue.push(finished ? "quarlo-server: stopped" : "quarlo-server: stopped with requests unfinished");
  logQueue.finish();
  // A worker, the sweep or the catalogue's follower may be inside a database call that will not
  // return: end without joining it.
  if (!finished) std::_Exit(0);
  return 0;
}

}  // namespace

int serve(const std::vector<std::string>& args, std::ostream& err) {
  net::FlagSet flags("quarlo-server serve");
  ServeFlags f;
  declareFlags(flags, f);
  switch (flags.parse(args, err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return 0;
    case net::FlagSet::Outcome::Error: return 2;
  }
  auto checked = plan(f, err);
  if (!checked) {
    err << "quarlo-server serve: " << checked.error() << "\n";
    return 2;
  }
  fitDescriptors(*checked, err);
  return run(*checked, err);
}

}  // namespace quarlo::server
