#include "server/commands/commands.hpp"

#include <unistd.h>

#include <cstdlib>

#include "model/forms.hpp"
#include "net/flags.hpp"
#include "net/os.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/commands/database_options.hpp"
#include "server/commands/scan.hpp"
#include "server/commands/serve.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/locations/locations.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

namespace {

const char* const kUsage =
    "Usage:\n"
    "  quarlo-server serve [options]               serve the API\n"
    "  quarlo-server import candidates FILE [options]  add or update candidates (CSV or JSON)\n"
    "  quarlo-server import locations FILE [options]   store the location table (-merge: add its entries)\n"
    "  quarlo-server export candidates FILE [options]  write the candidates (FILE.csv or FILE.json)\n"
    "  quarlo-server export locations FILE [options]   write the location table in use\n"
    "  quarlo-server scan -ranges FILE [options]       probe the ranges and replace the candidates\n"
    "Run a command with -help for its options.\n";

int import(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || (args[0] != "candidates" && args[0] != "locations") || args[1].empty() || args[1][0] == '-') {
    err << "usage: quarlo-server import candidates|locations FILE [options]\n";
    return 2;
  }
  const std::string kind = args[0], file = args[1];
  net::FlagSet flags("quarlo-server import " + kind + " FILE");
  DbOptions dbo;
  addDbOptions(flags, dbo);
  bool replace = false, merge = false;
  if (kind == "candidates")
    flags.addBool("replace", &replace, false, "remove stored candidates that the file does not list");
  else
    flags.addBool("merge", &merge, false,
                  "add the file's entries to the table in use, replacing those of the same codes, instead of "
                  "replacing the whole table");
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
  auto data = net::readFileCapped(file, kMaxImportFile);
  if (!data) {
    err << "quarlo-server import: " << data.error().text << "\n";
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
  // A scan's swap would undo the replacement: the lock waits for no scan, it refuses.
  const auto scanLock =
      replace ? lockSqliteScan(url.value()) : Expected<std::optional<net::FileLock>>(std::optional<net::FileLock>{});
  if (!scanLock) return failed(scanLock.error());
  if (kind == "candidates") {
    auto counts = store.value()->importCandidates(list, replace, nowNanos());
    if (!counts) return failed(counts.error());
    out << "imported " << counts.value().stored << " candidates";
    if (replace) out << ", removed " << counts.value().removed;
    out << "\n";
  } else if (!merge) {
    if (Status e = store.value()->putLocations(data.value(), nowNanos()); !e) return failed(e.error());
    out << "stored the location table (" << data.value().size() << " bytes)\n";
  } else {
    // Read, merged and stored in three steps: two merges at once may lose one of them.
    auto read = store.value()->readCatalogue();
    if (!read) return failed(read.error());
    auto merged = mergeLocations(*locationsInUse(std::move(read.value().locations)), data.value());
    if (!merged) return failed(merged.error());
    if (Status e = checkLocations(merged.value().table); !e) return failed("the merged table: " + e.error());
    if (Status e = store.value()->putLocations(merged.value().table, nowNanos()); !e) return failed(e.error());
    out << "merged the location table: " << merged.value().added << " added, " << merged.value().replaced
        << " replaced, " << merged.value().entries << " entries (" << merged.value().table.size() << " bytes)\n";
  }
  return 0;
}

int exportCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || (args[0] != "candidates" && args[0] != "locations") || args[1].empty() || args[1][0] == '-') {
    err << "usage: quarlo-server export candidates FILE.csv|FILE.json [options]\n"
           "       quarlo-server export locations FILE [options]\n";
    return 2;
  }
  const std::string kind = args[0], file = args[1];
  net::FlagSet flags("quarlo-server export " + kind + " FILE");
  DbOptions dbo;
  addDbOptions(flags, dbo);
  switch (flags.parse(std::vector<std::string>(args.begin() + 2, args.end()), err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return 0;
    case net::FlagSet::Outcome::Error: return 2;
  }
  const auto format = candidateFileFormat(file);
  if (kind == "candidates" && !format) {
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
  if (auto path = sqlitePath(url.value()))
    if (::access(path->c_str(), F_OK) != 0) return failed("no database at " + *path);
  auto store = openStore(url.value(), 1);
  if (!store) return failed(store.error());
  auto read = store.value()->readCatalogue();
  if (!read) return failed(read.error());
  const auto& list = read.value().candidates;
  const bool imported = read.value().locations.has_value();
  std::string text;
  if (kind == "locations") text = *locationsInUse(std::move(read.value().locations));
  else text = *format == CandidateFileFormat::Csv ? encodeCandidatesCsv(list) : model::encodeCandidates(list);
  // Whole or not at all: an export cut short must not replace a good one.
  bool created = false;
  if (auto written = net::writeFileReplacing(file, text, created); !written) return failed(written.error());
  if (kind == "locations")
    out << "exported the " << (imported ? "imported" : "compiled-in") << " location table (" << text.size()
        << " bytes) to " << file << "\n";
  else out << "exported " << list.size() << " candidates to " << file << "\n";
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
  if (args[0] == "export") return exportCommand(rest, out, err);
  if (args[0] == "scan") return scan(rest, out, err);
  err << "quarlo-server: unknown command \"" << args[0] << "\"\n" << kUsage;
  return 2;
}

}  // namespace quarlo::server
