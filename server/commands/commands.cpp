#include "server/commands/commands.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <build_settings.hpp>

#include "model/forms.hpp"
#include "net/flags.hpp"
#include "net/os.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/router.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/front/http_front.hpp"
#include "server/front/log_queue.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

namespace {

constexpr const char* kDefaultDb = "sqlite:quarlo.db";
constexpr const char* kDefaultListen = "http://127.0.0.1:2052";
constexpr const char* kDefaultSubTokenEnv = "QUARLO_SUB_TOKEN";
// A candidate file of a million rows is about 100 MiB; anything far beyond is a mistake.
constexpr std::size_t kMaxImportFile = 512u << 20;

const char* const kUsage =
    "Usage:\n"
    "  quarlo-server serve [options]               serve the API\n"
    "  quarlo-server import candidates FILE [options]  add or update candidates (CSV or JSON)\n"
    "  quarlo-server import locations FILE [options]   store the location table\n"
    "  quarlo-server export candidates FILE [options]  write the candidates (FILE.csv or FILE.json)\n"
    "Run a command with -help for its options.\n";

struct DbOptions {
  std::string db;
  std::string dbEnv;
};

void addDbOptions(net::FlagSet& flags, DbOptions& o) {
  flags.addString("db", &o.db, kDefaultDb, "database: sqlite:PATH or a postgresql:// connection URL");
  flags.addString("db-env", &o.dbEnv, "",
                  "read the database URL from this environment variable (keeps a password off the command line)");
}

Expected<std::string> databaseUrl(const DbOptions& o, std::ostream& err) {
  if (!o.dbEnv.empty()) {
    const char* v = std::getenv(o.dbEnv.c_str());
    if (v == nullptr || *v == '\0') return fail("environment variable " + o.dbEnv + " is not set");
    if (Status e = checkDatabaseUrl(v); !e) return e.failure();
    return std::string(v);
  }
  if (Status e = checkDatabaseUrl(o.db); !e) return e.failure();
  if (redactDatabaseUrl(o.db) != o.db)
    err << "warning: the database password is visible to every user of this machine on the command line; "
           "pass the URL through -db-env instead\n";
  return o.db;
}

Expected<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::string data;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxImportFile)
      return fail(path + " is larger than " + std::to_string(kMaxImportFile) + " bytes");
  }
  if (in.bad()) return fail("cannot read " + path);
  return data;
}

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

int serve(const std::vector<std::string>& args, std::ostream& err) {
  net::FlagSet flags("quarlo-server serve");
  DbOptions dbo;
  addDbOptions(flags, dbo);
  std::vector<std::string> listen, trustedProxies;
  std::string cert, key, speedTarget, tcpTarget, version, subTokenEnv, clientTokenEnv, metricsListen;
  std::int64_t subMax = 0, maxBody = 0, readTimeout = 0, writeTimeout = 0, grace = 0, workers = 0, maxConns = 0;
  const std::string speedHost(settings::kSpeedtestHost);
  const std::string buildVersion = std::to_string(settings::kVersionMajor) + "." +
                                   std::to_string(settings::kVersionMinor) + "." +
                                   std::to_string(settings::kVersionPatch);
  flags.addStringList(
      "listen", &listen,
      "listener http://ADDR:PORT or https://ADDR:PORT, repeatable (default " + std::string(kDefaultListen) + ")");
  flags.addStringList("trusted-proxy", &trustedProxies,
                      "reverse proxy ADDR or ADDR/PREFIX whose last X-Forwarded-For entry names the client, "
                      "repeatable (no proxy is trusted by default)");
  flags.addString("metrics-listen", &metricsListen, "",
                  "listener http://ADDR:PORT serving only /metrics (Prometheus); off when empty");
  flags.addString("cert", &cert, "", "PEM certificate chain for the https listeners");
  flags.addString("key", &key, "", "PEM private key for the https listeners");
  flags.addString("speed-target", &speedTarget, model::defaultSpeedTarget(speedHost),
                  "download target served by /speed (host and path, no scheme)");
  flags.addString("tcp-target", &tcpTarget, speedHost, "trace host served by /tcpurl (no scheme)");
  flags.addString("version", &version, buildVersion, "latest release served by /version");
  flags.addString("sub-token-env", &subTokenEnv, "",
                  "environment variable holding the subscription token (default " + std::string(kDefaultSubTokenEnv) +
                      "; unset: uploads are refused)");
  flags.addString(
      "client-token-env", &clientTokenEnv, "",
      "environment variable holding the client token; when set, API requests must carry User-Agent QUARLO/<token>");
  flags.addInt("sub-max-entries", &subMax, 1000, "most results one subscription upload may hold");
  flags.addInt("max-body", &maxBody, 1 << 20, "largest request body in bytes");
  flags.addInt("read-timeout", &readTimeout, 10,
               "seconds a client has to send a whole request, and the longest idle wait");
  flags.addInt("write-timeout", &writeTimeout, 60, "seconds a client has to read a reply");
  flags.addInt("shutdown-grace", &grace, 10, "seconds requests in progress may take to finish after SIGTERM or SIGINT");
  flags.addInt("workers", &workers, 4, "threads (and database connections) answering requests");
  flags.addInt("max-connections", &maxConns, 10000, "most connections open at once");
  // Upper bounds far beyond any sensible setting, low enough that no conversion (seconds to
  // milliseconds, counts to sizes) can overflow.
  struct Range {
    const char* name;
    std::int64_t least, most;
  };
  constexpr std::int64_t kDay = 86'400;
  for (const Range r :
       {Range{"sub-max-entries", 1, 1'000'000}, Range{"max-body", 1, std::int64_t{1} << 30},
        Range{"read-timeout", 1, kDay}, Range{"write-timeout", 1, kDay}, Range{"shutdown-grace", 0, kDay},
        Range{"workers", 1, 1024}, Range{"max-connections", 1, 10'000'000}})
    flags.checkInt(r.name, [r](std::int64_t v) -> Status {
      if (v < r.least || v > r.most)
        return quarlo::fail("must be from " + std::to_string(r.least) + " to " + std::to_string(r.most));
      return {};
    });
  switch (flags.parse(args, err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return 0;
    case net::FlagSet::Outcome::Error: return 2;
  }
  auto usage = [&](const std::string& text) {
    err << "quarlo-server serve: " << text << "\n";
    return 2;
  };

  ServiceConfig config;
  config.speedTarget = speedTarget;
  config.tcpTarget = tcpTarget;
  config.subMaxEntries = static_cast<std::size_t>(subMax);
  if (Status e = checkTarget(speedTarget); !e) return usage("-speed-target " + e.error());
  if (Status e = checkTarget(tcpTarget); !e) return usage("-tcp-target " + e.error());
  if (!parseVersion(version, config.major, config.minor, config.patch)) return usage("-version must look like 0.1.12");
  auto sub = tokenFromEnv(subTokenEnv.empty() ? kDefaultSubTokenEnv : subTokenEnv, !subTokenEnv.empty());
  if (!sub) return usage(sub.error());
  config.subToken = sub.value();
  auto client = tokenFromEnv(clientTokenEnv, true);
  if (!client) return usage(client.error());
  config.clientToken = client.value();
  for (const auto& text : trustedProxies) {
    auto range = parseAddressRange(text);
    if (!range) return usage("-trusted-proxy " + range.error());
    config.trustedProxies.push_back(range.value());
  }

  std::vector<ListenPoint> points;
  if (listen.empty()) listen.push_back(kDefaultListen);
  for (const auto& l : listen) {
    auto point = parseListenUrl(l);
    if (!point) return usage(point.error());
    points.push_back(point.value());
  }
  std::optional<TlsFiles> tls;
  if (!cert.empty() || !key.empty()) {
    if (cert.empty() || key.empty()) return usage("-cert and -key go together");
    tls = TlsFiles{cert, key};
  }
  for (const auto& s : points)
    if (s.tls && !tls) return usage("https listeners need a certificate and a key (-cert, -key)");
  std::optional<ListenPoint> metricsPoint;
  if (!metricsListen.empty()) {
    auto point = parseListenUrl(metricsListen);
    if (!point) return usage("-metrics-listen: " + point.error());
    if (point.value().tls) return usage("-metrics-listen takes an http:// listener");
    metricsPoint = point.value();
  }

  auto url = databaseUrl(dbo, err);
  if (!url) return usage(url.error());
  auto store = openStore(url.value(), static_cast<std::size_t>(workers));
  if (!store) {
    err << "quarlo-server: " << store.error() << "\n";
    return 1;
  }
  Router router(config, *store.value());
  FrontLimits limits;
  limits.bodyLimit = static_cast<std::size_t>(maxBody);
  limits.readTimeout = std::chrono::seconds(readTimeout);
  limits.writeTimeout = std::chrono::seconds(writeTimeout);
  limits.shutdownGrace = std::chrono::seconds(grace);
  limits.workers = static_cast<std::size_t>(workers);
  limits.maxConnections = static_cast<std::size_t>(maxConns);
  // Access-log lines go through a queue to a writer thread: a log reader that stops reading
  // costs log lines, never the serving. One write per line, so lines never interleave.
  auto mu = std::make_shared<std::mutex>();
  LogQueue logQueue([&err, mu](std::string_view line) {
    std::lock_guard lock(*mu);
    err << line << '\n' << std::flush;
  });
  HttpFront front(router, limits, [&logQueue](std::string_view line) { logQueue.push(line); });
  if (Status e = front.listen(points, tls); !e) {
    err << "quarlo-server: " << e.error() << "\n";
    return 1;
  }
  if (metricsPoint) {
    if (Status e = front.listenMetrics(*metricsPoint); !e) {
      err << "quarlo-server: metrics: " << e.error() << "\n";
      return 1;
    }
  }
  err << "quarlo-server: database " << redactDatabaseUrl(url.value()) << "\n";
  err << "quarlo-server: subscriptions " << (config.subToken ? "enabled" : "disabled (no token configured)")
      << "; client token " << (config.clientToken ? "required" : "not checked") << "\n";
  for (const auto& e : front.endpoints()) err << "quarlo-server: listening on " << e << "\n";
  if (metricsPoint) err << "quarlo-server: metrics on " << front.metricsEndpoint() << "/metrics\n";
  err << std::flush;
  std::signal(SIGPIPE, SIG_IGN);
  const bool finished = front.run(/*handleSignals*/ true);
  logQueue.push(finished ? "quarlo-server: stopped" : "quarlo-server: stopped with requests unfinished");
  logQueue.finish();
  // A worker may be inside a database call that will not return: end without joining it.
  if (!finished) std::_Exit(0);
  return 0;
}

int import(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || (args[0] != "candidates" && args[0] != "locations") || args[1].empty() || args[1][0] == '-') {
    err << "usage: quarlo-server import candidates|locations FILE [options]\n";
    return 2;
  }
  const std::string kind = args[0], file = args[1];
  net::FlagSet flags("quarlo-server import " + kind + " FILE");
  DbOptions dbo;
  addDbOptions(flags, dbo);
  bool replace = false;
  if (kind == "candidates")
    flags.addBool("replace", &replace, false, "remove stored candidates that the file does not list");
  switch (flags.parse(std::vector<std::string>(args.begin() + 2, args.end()), err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return 0;
    case net::FlagSet::Outcome::Error: return 2;
  }
  auto url = databaseUrl(dbo, err);
  if (!url) {
    err << "quarlo-server import: " << url.error() << "\n";
    return 2;
  }
  auto data = readFile(file);
  if (!data) {
    err << "quarlo-server import: " << data.error() << "\n";
    return 1;
  }
  auto failed = [&](const std::string& text) {
    err << "quarlo-server import: " << file << ": " << text << "\n";
    return 1;
  };
  // Check the whole file before touching the database.
  std::vector<model::IpInfo> list;
  if (kind == "candidates") {
    auto parsed = parseCandidateFile(data.value());
    if (!parsed) return failed(parsed.error());
    list = std::move(parsed.value());
    for (auto& c : list)
      if (c.Uuid.empty()) c.Uuid = randomUuid();
  } else if (Status e = checkLocations(data.value()); !e) {
    return failed(e.error());
  }
  auto store = openStore(url.value(), 1);
  if (!store) return failed(store.error());
  if (kind == "candidates") {
    auto counts = store.value()->importCandidates(list, replace, nowNanos());
    if (!counts) return failed(counts.error());
    out << "imported " << counts.value().stored << " candidates";
    if (replace) out << ", removed " << counts.value().removed;
    out << "\n";
  } else {
    if (Status e = store.value()->putLocations(data.value(), nowNanos()); !e) return failed(e.error());
    out << "stored the location table (" << data.value().size() << " bytes)\n";
  }
  return 0;
}

int exportCandidates(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args[0] != "candidates" || args[1].empty() || args[1][0] == '-') {
    err << "usage: quarlo-server export candidates FILE.csv|FILE.json [options]\n";
    return 2;
  }
  const std::string file = args[1];
  net::FlagSet flags("quarlo-server export candidates FILE");
  DbOptions dbo;
  addDbOptions(flags, dbo);
  switch (flags.parse(std::vector<std::string>(args.begin() + 2, args.end()), err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return 0;
    case net::FlagSet::Outcome::Error: return 2;
  }
  const auto format = candidateFileFormat(file);
  if (!format) {
    err << "quarlo-server export: " << file << ": the name must end in .csv or .json (the format follows it)\n";
    return 2;
  }
  auto url = databaseUrl(dbo, err);
  if (!url) {
    err << "quarlo-server export: " << url.error() << "\n";
    return 2;
  }
  auto failed = [&](const std::string& text) {
    err << "quarlo-server export: " << text << "\n";
    return 1;
  };
  // Opening creates a missing SQLite file: a mistyped path would export an empty catalogue.
  if (url.value().starts_with("sqlite:")) {
    const std::string path = url.value().substr(7);
    if (::access(path.c_str(), F_OK) != 0) return failed("no database at " + path);
  }
  auto store = openStore(url.value(), 1);
  if (!store) return failed(store.error());
  auto list = store.value()->candidates(CandidateFilter{});
  if (!list) return failed(list.error());
  const std::string text =
      *format == CandidateFileFormat::Csv ? encodeCandidatesCsv(list.value()) : model::encodeCandidates(list.value());
  // Whole or not at all: an export cut short must not replace a good one.
  bool created = false;
  if (auto written = net::writeFileReplacing(file, text, created); !written) return failed(written.error());
  out << "exported " << list.value().size() << " candidates to " << file << "\n";
  return 0;
}

}  // namespace

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "help" || args[0] == "-help" || args[0] == "--help" || args[0] == "-h") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "serve") return serve(rest, err);
  if (args[0] == "import") return import(rest, out, err);
  if (args[0] == "export") return exportCandidates(rest, out, err);
  err << "quarlo-server: unknown command \"" << args[0] << "\"\n" << kUsage;
  return 2;
}

}  // namespace quarlo::server
