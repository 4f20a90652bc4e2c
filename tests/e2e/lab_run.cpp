#include "lab_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarlo::e2e {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<TrueEdge> readTruth(const std::string& text) {
  std::vector<TrueEdge> out;
  boost::system::error_code ec;
  const bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& e : v.at("edges").as_array()) {
    const auto& o = e.as_object();
    TrueEdge t;
    t.ip = std::string(o.at("ip").as_string());
    t.port = o.at("port").to_number<std::int64_t>();
    t.tls = o.at("tls").as_bool();
    t.colo = std::string(o.at("colo").as_string());
    t.iata = std::string(o.at("iata").as_string());
    t.asn = o.at("asn").to_number<std::int64_t>();
    t.rttMs = o.at("rtt_ms").to_number<double>();
    t.jitterMs = o.at("jitter_ms").to_number<double>();
    t.lossPct = o.at("loss_pct").to_number<double>();
    t.bandwidthMBs = o.at("bandwidth_mb_s").to_number<double>();
    t.expectedSourcePort = o.at("expected_source_port").to_number<std::int64_t>();
    for (const auto& f : o.at("faults").as_array()) t.faults.emplace_back(f.as_string());
    t.passes = o.at("passes").as_bool();
    t.passesWs = o.at("passes_ws").as_bool();
    if (o.at("candidate").as_bool()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool TrueEdge::has(const std::string& fault) const {
  for (const auto& f : faults)
    if (f == fault) return true;
  return false;
}

std::string LabOutput::file(const std::string& relative) const { return slurp(dir / relative); }

std::vector<lab::CsvRow> LabOutput::csv(const std::string& name, bool* hasSpeed) const {
  std::vector<lab::CsvRow> rows;
  bool speed = false;
  const std::string err = lab::readResultCsv((dir / "result" / name).string(), rows, speed);
  EXPECT_EQ(err, "") << "quarlo's output:\n" << out;
  if (hasSpeed) *hasSpeed = speed;
  return rows;
}

const TrueEdge* LabOutput::edge(const std::string& ip, std::int64_t port) const {
  for (const auto& e : edges)
    if (e.ip == ip && e.port == port) return &e;
  return nullptr;
}

std::vector<TrueEdge> LabOutput::expected(bool ws) const {
  std::vector<TrueEdge> out;
  for (const auto& e : edges)
    if (ws ? e.passesWs : e.passes) out.push_back(e);
  return out;
}

bool isRoot() { return geteuid() == 0; }

const std::map<std::string, Location>& labLocations() {
  static const std::map<std::string, Location> table = [] {
    std::map<std::string, Location> out;
    const bj::value v = bj::parse(slurp(std::string(QUARLO_SOURCE_DIR) + "/lab/data/locations.json"));
    for (const auto& l : v.as_array()) {
      const auto& o = l.as_object();
      out[std::string(o.at("iata").as_string())] = {std::string(o.at("region").as_string()),
                                                    std::string(o.at("cca2").as_string()),
                                                    std::string(o.at("city").as_string())};
    }
    return out;
  }();
  return table;
}

void expectRowsMatchTruth(const LabOutput& run, const std::vector<lab::CsvRow>& rows, bool ws,
                          const std::function<bool(const TrueEdge&)>& tested) {
  std::set<std::string> want, got;
  for (const auto& e : run.expected(ws))
    if (!tested || tested(e)) want.insert(e.ip + " port " + std::to_string(e.port));
  for (const auto& r : rows) {
    got.insert(r.ip + " port " + std::to_string(r.port));
    const TrueEdge* e = run.edge(r.ip, r.port);
    if (!e) continue;  // the set comparison below names it
    SCOPED_TRACE(r.ip + " port " + std::to_string(r.port));
    EXPECT_EQ(r.tls, e->tls);
    EXPECT_EQ(r.dataCenter, e->colo);
    const auto loc = labLocations().find(e->colo);
    const Location expectedLoc = loc == labLocations().end() ? Location{} : loc->second;
    EXPECT_EQ(r.region, expectedLoc.region);
    EXPECT_EQ(r.country, expectedLoc.country);
    EXPECT_EQ(r.city, expectedLoc.city);
    EXPECT_EQ(r.sourcePort, e->expectedSourcePort);
    // The file keeps whole milliseconds, cut down. A connect never beats the round trip; on a
    // busy machine quarlo's event loop can take its time stamp a good while late.
    EXPECT_GE(static_cast<double>(r.tcpMs), std::floor(e->rttMs) - 1);
    EXPECT_LE(static_cast<double>(r.tcpMs), e->rttMs + 250);
  }
  EXPECT_EQ(got, want) << "quarlo's output:\n" << run.out;
  EXPECT_EQ(got.size(), rows.size()) << "an address appears twice";
}

std::size_t countLines(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

LabOutput runInLab(const std::string& testName, const std::string& scenario, const std::vector<std::string>& command,
                   const RunOptions& options) {
  LabOutput result;
  // Two builds' test suites may run at once on one machine: their labs must not share a name.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "-%04zx", std::hash<std::string>()(QUARLO_BUILD_DIR) & 0xFFFF);
  const std::string name = testName + suffix;
  const fs::path base = fs::path("/tmp/quarlo-e2e") / name;
  std::error_code ec;
  fs::remove_all(base, ec);  // what an earlier run of this test left for inspection
  fs::create_directories(base / "out", ec);
  result.dir = base / "out";
  std::ofstream(base / "stdin.txt", std::ios::binary) << options.stdinText;

  std::vector<std::string> args = {std::string(QUARLO_SOURCE_DIR) + "/lab/quarlo-lab",
                                   "run",
                                   "--name",
                                   name,
                                   "--out",
                                   result.dir.string(),
                                   scenario,
                                   QUARLO_BUILD_DIR,
                                   "--"};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (base / "stdin.txt").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (base / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (base / "lab.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int status = 0;
  bool stopped = false;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!stopped && elapsed > options.limit) {
      // The lab script tears everything down on SIGTERM; give it time to.
      kill(pid, SIGTERM);
      stopped = true;
      ADD_FAILURE() << "the lab run took longer than " << options.limit.count() << "s";
    }
    if (stopped && elapsed > options.limit + std::chrono::seconds(20)) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = slurp(base / "stdout.txt");
  result.labLog = slurp(base / "lab.txt");
  result.edges = readTruth(slurp(result.dir / "lab-truth.json"));
  EXPECT_NE(result.status, 125) << "the lab failed:\n" << result.labLog;
  return result;
}

}  // namespace quarlo::e2e
