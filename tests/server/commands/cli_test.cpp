// The quarlo-server program itself: import commands, serving until SIGTERM, command-line
// mistakes, and secrets kept out of its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "emulator.hpp"
#include "exec_ready.hpp"
#include "fake_edge.hpp"
#include "fixture.hpp"
#include "pg_cluster.hpp"
#include "server/commands/commands.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;

std::string serverBinary() {
#ifdef QUARLO_SERVER_BINARY
  return QUARLO_SERVER_BINARY;
#else
  return "";
#endif
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the program, its output in files of a scratch directory (standard error on
// `errFd` instead when one is given; at most `openFiles` descriptors, soft and hard, when given).
class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
          int errFd = -1, rlim_t openFiles = 0)
      : out_(dir + "/out." + std::to_string(++count_)), err_(dir + "/err." + std::to_string(count_)) {
    const auto program = commandFor(serverBinary());
    args.insert(args.begin(), program.begin(), program.end());
    const ExecReady command(std::move(args), env);
    pid_ = fork();
    if (pid_ == 0) {
      const rlimit files{openFiles, openFiles};
      if (openFiles != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1), dup2(errFd >= 0 ? errFd : e, 2);
      command.exec();
    }
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds limit = 30s) {
    if (status_ >= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    return status_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }
  // True while the program runs; false once it has ended (its status is then kept).
  bool running() {
    int status = 0;
    if (status_ >= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return false;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Waits until the program reports its listener and gives its base URL.
  std::string listening(std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = err();
      const auto at = text.find("listening on ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        return text.substr(at + 13, text.find('\n', at) - at - 13);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        status_ = 0;
        return "";
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

 private:
  static inline int count_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

class CliTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(serverBinary())) << serverBinary();
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->skip().empty()) GTEST_SKIP() << db_->skip();
    char dir[] = "/tmp/quarlo-server-cli-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"QUARLO_TEST_DB", db_->url()}, {"QUARLO_SUB_TOKEN", std::string(kTestSubToken)}};
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }
  std::string password() const {
    // postgresql://quarlo:PASSWORD@...
    const auto& u = db_->url();
    const auto colon = u.find(':', u.find("//"));
    return u.rfind("postgresql://", 0) == 0 ? u.substr(colon + 1, u.find('@') - colon - 1) : "";
  }

  std::unique_ptr<TestDatabase> db_;
  std::string dir_;
};

TEST_P(CliTest, ImportServeAndStopOnSigterm) {
  std::string csv = "ip,port,iata,asn,tls,speed\n";
  for (const auto& c : realisticCandidates(50))
    csv += c.IP + "," + std::to_string(c.Port) + "," + c.IATA + "," + std::to_string(c.Asn) + "," +
           (c.Tls ? "true" : "false") + "," + std::to_string(c.Speed) + "\n";
  Program candidates(dir_, {"import", "candidates", write("c.csv", csv), "-db-env", "QUARLO_TEST_DB"}, env());
  ASSERT_EQ(candidates.wait(), 0) << candidates.err();
  EXPECT_EQ(candidates.out(), "imported 50 candidates\n");
  Program locations(dir_, {"import", "locations", write("l.json", realisticLocations()), "-db-env", "QUARLO_TEST_DB"},
                    env());
  ASSERT_EQ(locations.wait(), 0) << locations.err();

  Program serve(dir_,
                {"serve", "-db-env", "QUARLO_TEST_DB", "-listen", "http://127.0.0.1:0", "-speed-target",
                 "speed.lab.test/__down?bytes=1000", "-tcp-target", "speed.lab.test", "-version", "0.2.0"},
                env());
  const std::string base = serve.listening();
  ASSERT_FALSE(base.empty()) << serve.err();
  EXPECT_EQ(httpGet(base + "/version").body, R"({"Major":0,"Minor":2,"Patch":0})");
  EXPECT_EQ(httpGet(base + "/speed").body, "speed.lab.test/__down?bytes=1000");
  EXPECT_EQ(httpGet(base + "/locations").body, realisticLocations());
  EXPECT_EQ(httpGet(base + "/ip?ASN=0&Port=0&IATA=0").body.find("err"), std::string::npos);
  EXPECT_EQ(httpPost(base + "/sub-" + std::string(kTestSubToken) + "/ip", "null").status, 200);

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(15s), 0) << serve.err();
  const std::string log = serve.err();
  EXPECT_NE(log.find("quarlo-server: stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("\"POST /sub-***/ip\" 200"), std::string::npos) << log;
  for (const Program* p : {&candidates, &locations, &serve}) {
    EXPECT_EQ(p->err().find(kTestSubToken), std::string::npos);
    if (!password().empty()) {
      EXPECT_EQ(p->err().find(password()), std::string::npos) << p->err();
      EXPECT_EQ(p->out().find(password()), std::string::npos);
    }
  }
}

TEST_P(CliTest, ServersKeepTheOldCatalogueThroughAKilledScanAndTakeTheNewOneAtTheSwap) {
  // -lease 1: on PostgreSQL the killed worker's chunk may be taken over a second after its claim.
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.17.1");
  edges.add("127.0.17.2", FakeEdge{}, port);
  Program imported(dir_,
                   {"import", "candidates", write("c.csv", "ip,port,iata,asn\n104.16.0.1,443,AMS,13335\n"), "-db-env",
                    "QUARLO_TEST_DB"},
                   env());
  ASSERT_EQ(imported.wait(), 0) << imported.err();
  Program serve(dir_, {"serve", "-db-env", "QUARLO_TEST_DB", "-listen", "http://127.0.0.1:0"}, env());
  const std::string base = serve.listening();
  ASSERT_FALSE(base.empty()) << serve.err();
  const auto catalogue = [&] { return httpGet(base + "/ip?ASN=0&Port=0&IATA=0").body; };
  const std::string old = catalogue();
  ASSERT_NE(old.find("104.16.0.1"), std::string::npos) << old;

  const std::vector<std::string> scan{"scan",
                                      "-db-env",
                                      "QUARLO_TEST_DB",
                                      "-ranges",
                                      write("ranges", "127.0.17.0/28 asn=1\n"),
                                      "-ports",
                                      std::to_string(port),
                                      "-sample",
                                      "16",
                                      "-allow-reserved"};
  // Paced to two probes a second, and killed once it has found an edge.
  auto paced = scan;
  paced.insert(paced.end(), {"-rate", "2", "-lease", "1"});
  Program killed(dir_, paced, env());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (edges.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(edges.requests().empty()) << killed.err();
  killed.signal(SIGKILL);
  killed.wait();
  std::this_thread::sleep_for(1500ms);  // longer than the server looks at the catalogue's version
  EXPECT_EQ(catalogue(), old);

  // On PostgreSQL the killed scan still runs: no other may start, and a worker that joins it
  // takes the dead worker's chunk over once its lease has run out. On SQLite a scan is one process.
  std::vector<std::string> finish = scan;
  if (GetParam() == Backend::Postgres) {
    Program refused(dir_, scan, env());
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find("a scan is running already: add -join"), std::string::npos) << refused.err();
    finish = {"scan", "-db-env", "QUARLO_TEST_DB", "-join", "-lease", "1"};
  }
  Program whole(dir_, finish, env());
  ASSERT_EQ(whole.wait(), 0) << whole.err();
  std::string now;
  for (int i = 0; i < 100 && (now = catalogue()).find("127.0.17.1") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(now.find("127.0.17.1"), std::string::npos) << now;
  EXPECT_NE(now.find("127.0.17.2"), std::string::npos) << now;
  EXPECT_EQ(now.find("104.16.0.1"), std::string::npos) << now;
}

// The chunks of the workers' own lines "scan: this worker probed N chunks".
int chunksOf(const std::string& out) {
  const auto at = out.find("this worker probed ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 19);
}

// Edges on every address a /28 scanned with -sample 16 gives (`prefix` 1 to 14), on one port.
std::uint16_t edgesOnA28(FakeEdges& edges, const std::string& prefix) {
  const std::uint16_t port = edges.add(prefix + "1");
  for (int i = 2; i <= 14; ++i) edges.add(prefix + std::to_string(i), FakeEdge{}, port);
  return port;
}

// How many traces each address was asked for.
std::map<std::string, int> tracesOf(const FakeEdges& edges) {
  std::map<std::string, int> n;
  for (const auto& r : edges.requests())
    if (r.target.ends_with("/cdn-cgi/trace")) ++n[r.localAddress];
  return n;
}

TEST_P(CliTest, TwoWorkersShareAScanAndStoreWhatOneWouldHave) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "on SQLite a scan runs in one process";
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.19.1");
  for (const char* a : {"127.0.19.2", "127.0.19.5", "127.0.19.9", "127.0.19.14"}) {
    FakeEdge edge;
    edge.colo = "LAX";
    edges.add(a, edge, port);
  }
  auto store = server::openStore(db_->url(), 1);
  ASSERT_TRUE(store) << store.error();
  const auto before = store.value()->catalogueVersion();
  ASSERT_TRUE(before) << before.error();

  // 14 addresses in chunks of two, two probes a second in each: long enough for both to work.
  Program first(dir_,
                {"scan", "-db-env", "QUARLO_TEST_DB", "-ranges", write("ranges", "127.0.19.0/28 asn=7\n"), "-ports",
                 std::to_string(port), "-sample", "16", "-chunk", "2", "-rate", "2", "-allow-reserved"},
                env());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (first.out().find("started scan") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  Program second(dir_, {"scan", "-db-env", "QUARLO_TEST_DB", "-join", "-rate", "2"}, env());
  ASSERT_EQ(first.wait(), 0) << first.err();
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_GE(chunksOf(first.out()), 1) << first.out();
  EXPECT_GE(chunksOf(second.out()), 1) << second.out();
  EXPECT_EQ(chunksOf(first.out()) + chunksOf(second.out()), 7) << first.out() << second.out();

  auto read = store.value()->readCatalogue();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().version, before.value() + 1);
  std::vector<std::string> rows;
  for (const auto& c : read.value().candidates) rows.push_back(c.IP + " " + c.IATA + " " + std::to_string(c.Asn));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"127.0.19.1 HKG 7", "127.0.19.14 LAX 7", "127.0.19.2 LAX 7",
                                            "127.0.19.5 LAX 7", "127.0.19.9 LAX 7"}));
  // Each address was probed once.
  for (const auto& [address, n] : tracesOf(edges)) EXPECT_EQ(n, 1) << address;
}

TEST_P(CliTest, AWorkerKeepsTheChunkItProbesPastItsLeaseUntilItDies) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "on SQLite a scan runs in one process";
  FakeEdges edges;
  const std::uint16_t port = edgesOnA28(edges, "127.0.22.");
  const auto traces = [&] { return tracesOf(edges); };
  // One chunk of 14 addresses at two probes a second: 6.5 s to probe, under a lease of one second.
  Program first(dir_,
                {"scan", "-db-env", "QUARLO_TEST_DB", "-ranges", write("ranges", "127.0.22.0/28 asn=7\n"), "-ports",
                 std::to_string(port), "-sample", "16", "-rate", "2", "-lease", "1", "-allow-reserved"},
                env());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (traces().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(traces().empty()) << first.err();
  // Unpaced: had it taken the chunk over, it would have probed every address again at once.
  Program second(dir_, {"scan", "-db-env", "QUARLO_TEST_DB", "-join", "-lease", "1"}, env());
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(first.running()) << first.out() << first.err();
  for (const auto& [address, n] : traces()) EXPECT_EQ(n, 1) << address;
  EXPECT_LT(traces().size(), 14u);

  // Killed, it renews no more: the other worker takes the chunk once the lease has run out.
  first.signal(SIGKILL);
  first.wait();
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(chunksOf(second.out()), 1) << second.out();
  EXPECT_EQ(traces().size(), 14u);
  auto store = server::openStore(db_->url(), 1);
  ASSERT_TRUE(store) << store.error();
  auto read = store.value()->readCatalogue();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value().candidates.size(), 14u);
}

TEST_P(CliTest, OneScanAtATimeOnSqliteAndAKilledOneHoldsNothing) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "PostgreSQL refuses a second scan in the database";
  FakeEdges edges;
  const std::uint16_t port = edgesOnA28(edges, "127.0.23.");
  const auto traces = [&] {
    std::size_t n = 0;
    for (const auto& [address, count] : tracesOf(edges)) n += static_cast<std::size_t>(count);
    return n;
  };
  const std::string ranges = write("ranges", "127.0.23.0/28 asn=7\n");
  const std::vector<std::string> scan{"scan", "-db-env",        "QUARLO_TEST_DB",     "-ranges",
                                      ranges, "-ports",         std::to_string(port), "-sample",
                                      "16",   "-allow-reserved"};
  // 14 addresses at two probes a second: 6.5 s of probing.
  auto paced = scan;
  paced.insert(paced.end(), {"-rate", "2"});
  // Whether `p` has begun to probe: more traces than `before`.
  const auto probing = [&](Program& p, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (traces() == before && p.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return traces() > before;
  };
  Program first(dir_, paced, env());
  ASSERT_TRUE(probing(first, 0)) << first.out() << first.err();
  // The same file under another name, and a refresh, are refused alike while it runs.
  const std::filesystem::path file = db_->url().substr(7);
  const std::string otherName = "sqlite:" + (file.parent_path() / "." / file.filename()).string();
  const struct {
    std::vector<std::string> args;
    std::string path;  // as the message names it
  } others[] = {
      {{"scan", "-db", otherName, "-ranges", ranges, "-ports", std::to_string(port), "-allow-reserved"},
       otherName.substr(7)},
      {{"scan", "-db-env", "QUARLO_TEST_DB", "-refresh", "-ranges", ranges, "-allow-reserved"}, file.string()},
  };
  for (const auto& o : others) {
    Program refused(dir_, o.args, env());
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.err(), "quarlo-server scan: a scan of " + o.path + " is running already: wait until it ends\n");
  }
  // An import that replaces the catalogue would be undone by the scan's swap: refused too, while
  // one that adds runs.
  const std::string csv = write("replacing.csv", "ip,port,iata,asn\n104.16.0.1,443,HKG,13335\n");
  Program replacing(dir_, {"import", "candidates", csv, "-db-env", "QUARLO_TEST_DB", "-replace"}, env());
  EXPECT_EQ(replacing.wait(), 1);
  EXPECT_EQ(replacing.err(), "quarlo-server import: " + csv + ": a scan of " + file.string() +
                                 " is running already: wait until it ends\n");
  EXPECT_TRUE(first.running());
  ASSERT_EQ(first.wait(), 0) << first.err();

  // Killed while it probes: the next scan runs at once.
  Program killed(dir_, paced, env());
  ASSERT_TRUE(probing(killed, traces())) << killed.out() << killed.err();
  killed.signal(SIGKILL);
  killed.wait();
  Program next(dir_, scan, env());
  ASSERT_EQ(next.wait(), 0) << next.err();
  EXPECT_NE(next.out().find("14 working"), std::string::npos) << next.out();
}

// What the program draws on a terminal: run with a pseudo-terminal as its output, everything it
// wrote there until it ended (killed after `limit`), and its exit status.
std::pair<std::string, int> onATerminal(std::vector<std::string> args,
                                        const std::vector<std::pair<std::string, std::string>>& env,
                                        std::chrono::milliseconds limit = 30s) {
  const auto program = commandFor(serverBinary());
  args.insert(args.begin(), program.begin(), program.end());
  const ExecReady command(std::move(args), env);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {"forkpty: " + std::string(std::strerror(errno)), -1};
  if (pid == 0) command.exec();
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  return {seen, WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

TEST_P(CliTest, OnATerminalAScanDrawsItsProbesBarInItsOwnWords) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.24.1");
  edges.add("127.0.24.2", FakeEdge{}, port);
  // Six addresses at four a second: the bar is drawn over well over a second.
  const auto [seen, status] =
      onATerminal({"scan", "-db-env", "QUARLO_TEST_DB", "-ranges", write("ranges", "127.0.24.0/29 asn=7\n"), "-ports",
                   std::to_string(port), "-sample", "8", "-rate", "4", "-allow-reserved"},
                  env());
  ASSERT_EQ(status, 0) << seen;
  // Redrawn in place, and ended at 100% before the summary.
  std::size_t redraws = 0;
  for (auto at = seen.find("\rscan: probes ["); at != std::string::npos; at = seen.find("\rscan: probes [", at + 1))
    ++redraws;
  EXPECT_GT(redraws, 10u) << seen;
  const std::string full = "\rscan: probes [" + std::string(68, '=') + "] 100% ";
  const auto last = seen.rfind(full);
  ASSERT_NE(last, std::string::npos) << seen;
  EXPECT_LT(last, seen.find("scanned 6 addresses and ports")) << seen;
  EXPECT_NE(seen.find("2 working"), std::string::npos) << seen;
  // No speed bar, and no word of the tool's language.
  for (const unsigned char c : seen) ASSERT_LT(c, 0x80) << seen;
}

TEST_P(CliTest, BadFilesStoreNothingAndSayWhere) {
  Program bad(dir_,
              {"import", "candidates", write("c.csv", "ip,port,iata,asn\n1.1.1.1,443,HKG,13335\n1.1.1.1,443,hkg,1\n"),
               "-db-env", "QUARLO_TEST_DB"},
              env());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("line 3: iata \"hkg\""), std::string::npos) << bad.err();
  Program locations(dir_, {"import", "locations", write("l.json", "{\"iata\":\"HKG\"}"), "-db-env", "QUARLO_TEST_DB"},
                    env());
  EXPECT_EQ(locations.wait(), 1);
  EXPECT_NE(locations.err().find("json:"), std::string::npos) << locations.err();
  // Files that cannot be read whole: the step and the file are named.
  const std::string huge = write("huge.csv", "");
  std::filesystem::resize_file(huge, server::kMaxImportFile + 1);
  const struct {
    std::string kind, file, says;
  } unreadable[] = {
      {"candidates", huge, "read " + huge + ": larger than " + std::to_string(server::kMaxImportFile) + " bytes"},
      {"locations", dir_ + "/missing.json", "open " + dir_ + "/missing.json: No such file or directory"},
      {"candidates", dir_, "read " + dir_ + ": Is a directory"},
  };
  for (const auto& u : unreadable) {
    Program p(dir_, {"import", u.kind, u.file, "-db-env", "QUARLO_TEST_DB"}, env());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "quarlo-server import: " + u.says + "\n");
  }
  auto store = server::openStore(db_->url(), 1);
  ASSERT_TRUE(store) << store.error();
  auto read = (*store)->readCatalogue();
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->candidates.empty());
  EXPECT_FALSE(read->locations);
}

TEST_P(CliTest, PasswordOnTheCommandLineIsWarnedAboutAndNeverPrinted) {
  if (password().empty()) GTEST_SKIP() << "only a PostgreSQL URL carries a password";
  Program p(dir_, {"import", "locations", write("l.json", realisticLocations()), "-db", db_->url()}, {});
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.err().find("-db-env"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find(password()), std::string::npos);
  // A failing connection names the server, not the password.
  std::string wrong = db_->url();
  wrong.replace(wrong.rfind('/') + 1, std::string::npos, "no_such_database");
  Program q(dir_, {"import", "locations", write("l.json", realisticLocations()), "-db-env", "QUARLO_TEST_DB"},
            {{"QUARLO_TEST_DB", wrong}});
  EXPECT_EQ(q.wait(), 1);
  EXPECT_NE(q.err().find("no_such_database"), std::string::npos) << q.err();
  EXPECT_EQ(q.err().find(password()), std::string::npos) << q.err();
}

TEST_P(CliTest, ShutdownDuringADatabaseStallEndsAtTheGraceTimeOrAtASecondSignal) {
  if (GetParam() != Backend::Postgres) GTEST_SKIP() << "only PostgreSQL can stall here";
  std::string why;
  PgCluster* cluster = PgCluster::shared(why);
  ASSERT_NE(cluster, nullptr) << why;
  struct Case {
    const char* grace;
    bool secondSignal;
  };
  for (const Case c : {Case{"1", false}, Case{"60", true}}) {
    SCOPED_TRACE(std::string("grace ") + c.grace);
    Program serve(dir_,
                  {"serve", "-db-env", "QUARLO_TEST_DB", "-listen", "http://127.0.0.1:0", "-shutdown-grace", c.grace},
                  env());
    const std::string base = serve.listening();
    ASSERT_FALSE(base.empty()) << serve.err();
    const std::string list = base + "/sub/" + std::string(48, '0');
    ASSERT_EQ(httpGet(list).status, 404);
    FrozenCluster frozen(*cluster);
    // A request whose worker is now inside a database call that will not return for a while.
    auto stuck = std::async(std::launch::async, [&] { return httpGet(list); });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    serve.signal(SIGTERM);
    if (c.secondSignal) {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(serve.running());  // waiting for the request, as the grace time allows
      serve.signal(SIGTERM);
    }
    EXPECT_EQ(serve.wait(5s), 0) << serve.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(stuck.get().ok());
    EXPECT_NE(serve.err().find("quarlo-server: stopped with requests unfinished"), std::string::npos) << serve.err();
  }
}

TEST_P(CliTest, ShutdownEndsWithALogReaderThatStoppedReading) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "the log does not depend on the backend";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETPIPE_SZ, 4096);  // fills after a dozen lines
  Program serve(dir_, {"serve", "-db-env", "QUARLO_TEST_DB", "-listen", "http://127.0.0.1:0", "-shutdown-grace", "1"},
                env(), fds[1]);
  close(fds[1]);
  // Read the start-up lines for the address, then never read again.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::size_t at = std::string::npos;
  while ((at = text.find("listening on ")) == std::string::npos || text.find('\n', at) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << text;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string base = text.substr(at + 13, text.find('\n', at) - at - 13);
  // Long targets: well over what the pipe holds, so the log writer is stuck in a write.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(httpGet(base + "/as?" + std::string(400, 'x')).status, 200);
  const auto start = std::chrono::steady_clock::now();
  serve.signal(SIGTERM);
  // The grace time, the log's drain limit, and room for a slow machine.
  EXPECT_EQ(serve.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + 2s + 2s);
  close(fds[0]);
}

TEST_P(CliTest, ServesFewerConnectionsWhenTheOpenFileLimitIsLow) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "the limit does not depend on the backend";
  Program serve(dir_,
                {"serve", "-db-env", "QUARLO_TEST_DB", "-listen", "http://127.0.0.1:0", "-max-connections", "10000",
                 "-max-connections-per-client", "10000"},
                env(), -1, 200);
  const std::string base = serve.listening();
  ASSERT_FALSE(base.empty()) << serve.err();
  const std::string err = serve.err();
  const std::string said = "the open-file limit is 200: serving at most ";
  const auto at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_NE(err.find(" connections at once, not -max-connections 10000\n", at), std::string::npos) << err;
  const int fits = std::atoi(err.c_str() + at + said.size());
  ASSERT_GT(fits, 0);
  ASSERT_LT(fits, 200);
  // It holds that many at once, refuses the next, and has the descriptors to go on serving.
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  std::vector<int> held;
  for (int i = 0; i < fits; ++i) held.push_back(connectLoopback(port));
  EXPECT_EQ(std::count(held.begin(), held.end(), -1), 0);
  const auto next = rawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  EXPECT_TRUE(next.closed && next.received.empty()) << next.received;
  for (int fd : held) close(fd);
  Response as;
  for (int i = 0; i < 40 && as.status != 200; ++i) {
    as = httpGet(base + "/as");
    if (as.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(as.status, 200) << as.error;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(15s), 0) << serve.err();
  EXPECT_EQ(serve.err().find("accept failed"), std::string::npos) << serve.err();
}

INSTANTIATE_TEST_SUITE_P(Backends, CliTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

TEST(CliUsage, MistakesEndWithStatusTwoAndAReason) {
  const std::string bin = serverBinary();
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;
  char dir[] = "/tmp/quarlo-server-cli-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = "sqlite:" + std::string(dir) + "/q.db";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "Usage:"},
      {{"launch"}, "unknown command"},
      {{"serve", "-db", db, "-speed-target", "https://speed.lab.test/x"}, "-speed-target must not carry a scheme"},
      {{"serve", "-db", db, "-tcp-target", "ferry.lab.test"}, "-tcp-target must not contain the letters \"err\""},
      {{"serve", "-db", db, "-listen", "tcp://127.0.0.1:1"}, "give http://ADDR:PORT"},
      {{"serve", "-db", db, "-listen", "https://127.0.0.1:0"}, "need a certificate and a key"},
      {{"serve", "-db", db, "-version", "1.2"}, "-version must look like"},
      {{"serve", "-db", db, "-workers", "0"}, "must be from 1 to 1024"},
      {{"serve", "-db", db, "-read-timeout", "9223372036854775"}, "must be from 1 to 86400"},
      {{"serve", "-db", db, "-write-timeout", "86401"}, "must be from 1 to 86400"},
      {{"serve", "-db", db, "-shutdown-grace", "-1"}, "must be from 0 to 86400"},
      {{"serve", "-db", db, "-max-body", "1073741825"}, "must be from 1 to 1073741824"},
      {{"serve", "-db", db, "-sub-per-network", "0"}, "must be from 1 to 1000000"},
      {{"serve", "-db", db, "-sub-max-records", "1000000001"}, "must be from 1 to 1000000000"},
      {{"serve", "-db", db, "-sub-expire-days", "0"}, "must be from 1 to 36500"},
      {{"serve", "-db", db, "-sub-expire-days", "36501"}, "must be from 1 to 36500"},
      {{"serve", "-db", db, "-trusted-proxy", "10.0.0.0/40"}, "-trusted-proxy \"10.0.0.0/40\" is not an address"},
      {{"serve", "-db", db, "-public-url", "sub.example.com"}, "-public-url must look like https://"},
      {{"serve", "-db", db, "-public-url", "https://"}, "-public-url must look like https://"},
      {{"serve", "-db", db, "-public-url", "https://sub.example.com/\"><script>"}, "-public-url must look like"},
      {{"serve", "-db", db, "-public-url", "https://sub.example.com/?a=1"}, "-public-url must look like"},
      {{"serve", "-db", db, "-sub-token-env", "QUARLO_NO_SUCH_VARIABLE"}, "QUARLO_NO_SUCH_VARIABLE is not set"},
      {{"serve", "-db", "mysql://x"}, "unknown database"},
      {{"import", "routes", "x"}, "usage: quarlo-server import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 3 ? c.args[3] : ""));
    Program p(dir, c.args, {});
    const int status = p.wait();
    EXPECT_EQ(status, 2);
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace quarlo::test
