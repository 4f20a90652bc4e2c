// `scan` probes the ranges of a file with the engine and replaces the catalogue with the
// addresses that work; a file it refuses, or a scan that finds nothing, leaves the catalogue alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "child.hpp"
#include "emulator.hpp"
#include "exec_ready.hpp"
#include "fake_edge.hpp"
#include "fixture.hpp"
#include "quarlo/progress.hpp"
#include "server/commands/scan.hpp"
#include "server/store/store.hpp"

namespace quarlo::test {
namespace {

model::AddressBlock block(const std::string& address, int prefix) {
  model::AddressBlock b;
  b.prefix = prefix;
  b.v6 = address.find(':') != std::string::npos;
  EXPECT_EQ(::inet_pton(b.v6 ? AF_INET6 : AF_INET, address.c_str(), b.bytes.data()), 1) << address;
  return b;
}

TEST(ScanReserved, BlocksThatReachBeyondThePublicInternet) {
  struct Case {
    std::string address;
    int prefix;
    std::optional<std::string> use;
  };
  const Case cases[] = {
      {"104.16.0.0", 13, std::nullopt},
      {"1.1.1.1", 32, std::nullopt},
      {"127.0.0.1", 32, "loopback"},
      {"10.200.0.0", 16, "private"},
      {"172.31.255.255", 32, "private"},
      {"172.32.0.0", 16, std::nullopt},
      {"192.168.1.0", 24, "private"},
      {"198.18.4.0", 24, "benchmarking"},
      {"100.64.0.0", 16, "shared address space"},
      {"0.0.0.0", 0, "this network"},  // everything, the first special block among it
      {"96.0.0.0", 3, "shared address space"},
      {"255.255.255.255", 32, "reserved"},
      {"2606:4700::", 32, std::nullopt},
      {"::1", 128, "loopback"},
      {"2001:2::", 48, "protocol assignments"},
      {"2001:db8:1::", 48, "documentation"},
      {"fd00::", 8, "private"},
      {"fe80::1", 128, "link-local"},
      {"3fff::", 16, std::nullopt},
      {"4000::", 2, "reserved"},
      {"::ffff:1.1.1.1", 128, "IPv4-mapped"},
      // 6to4 carries an IPv4 address in bits 16 to 48: as reserved as what it embeds.
      {"2002:c0a8:101::", 48, "6to4 of private"},
      {"2002:7f00:1::1", 128, "6to4 of loopback"},
      {"2002:6810::", 32, std::nullopt},                    // 104.16.0.0/16
      {"2002:6810:101::", 48, std::nullopt},                // 104.16.1.1
      {"2002:a00::", 24, "6to4 of private"},                // 10.0.0.0/8
      {"2002::", 16, "6to4 of this network"},               // every IPv4 address
      {"2002:6810::", 20, "6to4 of shared address space"},  // 96.0.0.0/4 holds 100.64.0.0/10
  };
  for (const auto& c : cases) EXPECT_EQ(server::reservedUse(block(c.address, c.prefix)), c.use) << c.address;
}

class ScanTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->skip().empty()) GTEST_SKIP() << db_->skip();
    char dir[] = "/tmp/quarlo-scan-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    auto store = server::openStore(db_->url(), 1);
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(store.value());
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& text) {
    const std::string path = dir_ + "/ranges";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  CommandRun scan(const std::string& ranges, std::vector<std::string> options) {
    std::vector<std::string> args{"scan", "-db", db_->url(), "-ranges", write(ranges)};
    args.insert(args.end(), options.begin(), options.end());
    return command(args);
  }

  // What the catalogue holds, one "ip port iata tls asn source-port" row each.
  std::vector<std::string> rows() {
    auto read = store_->readCatalogue();
    EXPECT_TRUE(read) << read.error();
    std::vector<std::string> out;
    for (const auto& c : read.value().candidates)
      out.push_back(c.IP + " " + std::to_string(c.Port) + " " + c.IATA + " " + (c.Tls ? "tls" : "plain") + " " +
                    std::to_string(c.Asn) + " " + std::to_string(c.SourcePort));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t version() {
    auto v = store_->catalogueVersion();
    EXPECT_TRUE(v) << v.error();
    return v ? v.value() : -1;
  }
  // A catalogue a scan must replace, or leave alone.
  void storeEarlier(const std::vector<std::string>& addresses, std::int64_t port) {
    std::vector<model::IpInfo> list;
    for (const auto& a : addresses) {
      model::IpInfo c;
      c.Uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(list.size());
      c.IP = a, c.Port = port, c.IATA = "OLD", c.Asn = 1;
      list.push_back(c);
    }
    auto stored = store_->importCandidates(list, true, server::nowNanos());
    ASSERT_TRUE(stored) << stored.error();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<server::Store> store_;
  std::string dir_;
};

FakeEdge at(const std::string& colo) {
  FakeEdge edge;
  edge.colo = colo;
  return edge;
}

std::size_t tracesTo(const FakeEdges& edges, const std::string& address) {
  std::size_t n = 0;
  for (const auto& r : edges.requests())
    if (r.localAddress == address && r.target.ends_with("/cdn-cgi/trace")) ++n;
  return n;
}

TEST_P(ScanTest, WorkingAddressesReplaceTheCatalogueInOneStep) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.10.1", at("HKG"));
  edges.add("127.0.10.2", at("HKG"), port);
  edges.add("127.0.10.3", at("LAX"), port);
  const std::string p = std::to_string(port);
  // .1 is kept with its uuid and updated; .9 is no longer in the ranges and goes.
  storeEarlier({"127.0.10.1", "127.0.10.9"}, port);
  const auto uuidBefore = store_->readCatalogue().value().candidates.at(0).Uuid;
  const auto before = version();

  // The block gives .1 to .6 (never its network or broadcast address); .4 to .6 answer nothing; .2 is
  // named twice and probed once.
  const auto run = scan("# the edges\n127.0.10.0/29 asn=13335\n127.0.10.2 asn=13335\n",
                        {"-ports", p, "-sample", "8", "-allow-reserved"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rows(), (std::vector<std::string>{"127.0.10.1 " + p + " HKG plain 13335 40000",
                                              "127.0.10.2 " + p + " HKG plain 13335 40000",
                                              "127.0.10.3 " + p + " LAX plain 13335 40000"}));
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(store_->readCatalogue().value().candidates.at(0).Uuid, uuidBefore);
  for (const char* a : {"127.0.10.1", "127.0.10.2", "127.0.10.3"}) EXPECT_EQ(tracesTo(edges, a), 1u) << a;
  EXPECT_NE(run.out.find("scanned 6 addresses and ports"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("3 working, 1 removed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("per data centre: HKG 2, LAX 1"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("per port: " + p + " 3"), std::string::npos) << run.out;
}

TEST_P(ScanTest, EveryPortOfTheSetAndTheDefaultAsn) {
  FakeEdges edges;
  const std::uint16_t first = edges.add("127.0.11.1", at("SJC"));
  const std::uint16_t second = edges.add("127.0.11.1", at("SJC"));
  const std::string a = std::to_string(first), b = std::to_string(second);
  const auto run = scan("127.0.11.1\n127.0.11.2 asn=7\n", {"-ports", a + "," + b, "-asn", "64512", "-allow-reserved"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected{"127.0.11.1 " + a + " SJC plain 64512 40000",
                                    "127.0.11.1 " + b + " SJC plain 64512 40000"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows(), expected);
  EXPECT_NE(run.out.find("scanned 4 addresses and ports"), std::string::npos) << run.out;
}

TEST_P(ScanTest, RefusedFilesSendNothingAndKeepTheCatalogue) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.12.1");
  const std::string p = std::to_string(port);
  storeEarlier({"127.0.12.1"}, port);
  const auto before = rows();
  const auto versionBefore = version();
  struct Case {
    std::string ranges;
    std::vector<std::string> options;
    std::string says;
  };
  const Case cases[] = {
      {"127.0.12.1 asn=1\n127.0.12.0/33 asn=1\n", {"-allow-reserved"}, "line 2: "},
      {"127.0.12.1 asn=1\n\n127.0.12.2\n", {"-allow-reserved"}, "line 3: no AS number"},
      {"127.0.12.1 asn=1\n", {}, "line 1: the range reaches loopback addresses (-allow-reserved scans them)"},
      {"# nothing\n", {"-allow-reserved"}, "names no address"},
  };
  for (const auto& c : cases) {
    auto options = c.options;
    options.insert(options.end(), {"-ports", p});
    const auto run = scan(c.ranges, options);
    EXPECT_EQ(run.status, 1) << c.ranges;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_TRUE(edges.requests().empty());
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(version(), versionBefore);
}

TEST_P(ScanTest, OptionsThatCannotWorkAreRefusedBeforeAnything) {
  struct Case {
    std::vector<std::string> options;
    std::string says;
  };
  std::vector<Case> cases = {
      {{"-ports", "443,0"}, "-ports: \"0\" is not a port from 1 to 65535"},
      {{"-ports", "443,,80"}, "-ports: \"\" is not a port"},
  };
  if (GetParam() == Backend::Sqlite) cases.push_back({{"-join"}, "-join needs a PostgreSQL database"});
  for (const auto& c : cases) {
    const auto run = scan("127.0.20.1 asn=1\n", c.options);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_TRUE(rows().empty());
}

// An edge whose trace does not echo the request's User-Agent: not the edge's own, so it does not work.
FakeEdge notTheEdge() {
  FakeEdge edge;
  edge.trace = [](const TestRequest&) {
    TestReply reply;
    reply.body = traceBody("someone else", "HKG");
    return reply;
  };
  return edge;
}

TEST_P(ScanTest, AScanThatFindsNothingWorkingKeepsTheCatalogue) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.13.1", notTheEdge());
  storeEarlier({"127.0.13.9"}, port);
  const auto before = rows();
  const auto run = scan("127.0.13.1 asn=1\n127.0.13.2 asn=1\n", {"-ports", std::to_string(port), "-allow-reserved"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no address works; the catalogue is left as it was"), std::string::npos) << run.err;
  EXPECT_EQ(tracesTo(edges, "127.0.13.1"), 1u);
  EXPECT_EQ(rows(), before);
}

// Off a terminal a scan prints one line for its probes' bar (one per chunk on PostgreSQL), in the
// server's words: no speed bar, since a scan measures no speed, and nothing in the tool's language.
TEST_P(ScanTest, TheProbesBarAloneInTheServersWords) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.16.1");
  edges.add("127.0.16.9", notTheEdge(), port);
  const struct {
    std::string ranges;
    int status;
  } cases[] = {
      {"127.0.16.0/29 asn=1\n", 0},                  // .1 to .6, .1 works
      {"127.0.16.9 asn=1\n127.0.16.10 asn=1\n", 1},  // nothing works
  };
  for (const auto& c : cases) {
    const auto run = scan(c.ranges, {"-ports", std::to_string(port), "-sample", "8", "-allow-reserved"});
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> bars;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find('[') != std::string::npos) bars.push_back(line.substr(0, line.rfind(' ') + 1));
      for (const unsigned char ch : line) EXPECT_LT(ch, 0x80) << line;
    }
    const std::int64_t probed = c.status == 0 ? 6 : 2;
    const std::string bar = engine::renderBar("scan: probes", probed, probed, std::chrono::seconds(0));
    EXPECT_EQ(bars, std::vector<std::string>{bar.substr(0, bar.rfind(' ') + 1)}) << run.out;
  }
}

TEST_P(ScanTest, RateBoundsHowFastProbesStart) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.14.1");
  // Eight probes at four a second: the last starts no sooner than 1.75 s after the first, in
  // chunks of three too (on PostgreSQL; SQLite scans in one piece).
  const auto began = std::chrono::steady_clock::now();
  const auto run = scan("127.0.14.0/28 asn=1\n", {"-ports", std::to_string(port), "-sample", "8", "-rate", "4",
                                                  "-chunk", "3", "-allow-reserved"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1750));
}

// A scan sets its run up as the tool does: QUARLO_THREADS gives its worker threads, and the soft
// open-file limit is raised for -max probes, or one line says fewer run at once. Each scan runs in
// a child process, as from a shell, which the edge looks at while it answers the trace.
TEST_P(ScanTest, QuarloThreadsAndTheOpenFileLimitAsInTheTool) {
  if (GetParam() != Backend::Sqlite) GTEST_SKIP() << "the run does not depend on the backend";
  rlimit current{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < 8192) GTEST_SKIP() << "a hard limit below 8192";
  if (current.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no soft limit";
  std::mutex mu;
  pid_t child = 0;
  std::size_t threads = 0;
  std::string softLimit;
  FakeEdge looked;
  looked.trace = [&](const TestRequest& request) {
    std::lock_guard lock(mu);
    const std::string proc = "/proc/" + std::to_string(child);
    threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(proc + "/task")) ++threads;
    std::ifstream limits(proc + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.starts_with("Max open files")) std::istringstream(line.substr(14)) >> softLimit;
    return traceReply(request, "HKG");
  };
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.19.1", looked);
  const std::string told = "scan: the open-file limit is 200: fewer than -max probes run at once";
  const struct {
    const char* name;
    const char* setting;
    rlim_t soft, hard;
    std::size_t workerThreads;  // beside the scan's own
    std::string softDuring;
    bool toldFewer;
  } cases[] = {
      // 1,000 probes of three connections, the reserve of 64 and three for each worker loop.
      {"one thread", "1", 0, 0, 0, std::to_string(std::max<rlim_t>(current.rlim_cur, 3064)), false},
      {"four threads", "4", 0, 0, 4, std::to_string(std::max<rlim_t>(current.rlim_cur, 3076)), false},
      {"a low soft limit", "1", 64, 8192, 0, "3064", false},
      {"a low hard limit", "1", 200, 200, 0, "200", true},
  };
  const std::string outPath = dir_ + "/scan.out";
  for (const auto& c : cases) {
    // The program itself, started from the child: a forked copy of this test running the scan
    // in place could hang on a lock another thread held at the fork (see exec_ready.hpp).
    std::vector<std::string> args = commandFor(QUARLO_SERVER_BINARY);
    args.insert(args.end(), {"scan", "-db", db_->url(), "-ranges", write("127.0.19.1 asn=1\n"), "-ports",
                             std::to_string(port), "-max", "1000", "-allow-reserved"});
    const ExecReady command(std::move(args), {{"QUARLO_THREADS", c.setting}});
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0) << outPath;
    const auto ran = runInChild(
        [&]() -> std::string {
          dup2(out, 1), dup2(out, 2);
          command.exec();
        },
        c.soft, c.hard,
        [&](pid_t pid) {
          std::lock_guard lock(mu);
          child = pid;
        });
    ::close(out);
    std::ifstream printed(outPath);
    const std::string text{std::istreambuf_iterator<char>(printed), {}};
    ASSERT_EQ(ran.status, 0) << c.name << ": " << text;
    EXPECT_NE(text.find(": 1 working"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(told) != std::string::npos, c.toldFewer) << c.name << ": " << text;
    std::lock_guard lock(mu);
    EXPECT_EQ(threads, 1 + c.workerThreads) << c.name;
    EXPECT_EQ(softLimit, c.softDuring) << c.name;
  }
}

// An edge whose data centre and health the test changes between scans.
struct Switchable {
  std::mutex mu;
  std::string colo = "HKG";
  bool healthy = true;
  FakeEdge edge() {
    FakeEdge e;
    e.trace = [this](const TestRequest& request) {
      std::lock_guard lock(mu);
      // An edge that is no longer one answers a trace that is not the client's own.
      return healthy ? traceReply(request, colo) : [&] {
        TestReply reply;
        reply.body = traceBody("someone else", colo);
        return reply;
      }();
    };
    return e;
  }
  void set(std::string newColo, bool nowHealthy) {
    std::lock_guard lock(mu);
    colo = std::move(newColo), healthy = nowHealthy;
  }
};

TEST_P(ScanTest, RefreshUpdatesDataCentresDropsTheLongMissedAndAddsNewAddresses) {
  FakeEdges edges;
  Switchable one, two;
  const std::uint16_t port = edges.add("127.0.15.1", one.edge());
  edges.add("127.0.15.2", two.edge(), port);
  edges.add("127.0.15.3", at("AMS"), port);
  const std::string p = std::to_string(port);
  const std::vector<std::string> options{"-ports", p, "-allow-reserved"};
  ASSERT_EQ(scan("127.0.15.1 asn=1\n127.0.15.2 asn=1\n127.0.15.3 asn=1\n", options).status, 0);

  // .1 moves, .2 stops answering, .4 appears; the ranges now name .1 and .4 alone, yet every
  // stored address is probed again.
  one.set("LAX", true);
  two.set("HKG", false);
  edges.add("127.0.15.4", at("SIN"), port);
  auto refresh = options;
  refresh.insert(refresh.end(), {"-refresh", "-drop-after", "2"});
  const std::string ranges = "127.0.15.1 asn=1\n127.0.15.4 asn=9\n";
  auto first = scan(ranges, refresh);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("3 stored and 1 newly sampled"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("0 removed from the catalogue, 1 moved to another data centre"), std::string::npos)
      << first.out;
  // Missed once: still served, as it was.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "127.0.15.1 " + p + " LAX plain 1 40000", "127.0.15.2 " + p + " HKG plain 1 40000",
                        "127.0.15.3 " + p + " AMS plain 1 40000", "127.0.15.4 " + p + " SIN plain 9 40000"}));

  // Found again, its count starts over: one more miss keeps it, a second in a row drops it.
  two.set("HKG", true);
  ASSERT_EQ(scan(ranges, refresh).status, 0);
  two.set("HKG", false);
  auto missedOnce = scan(ranges, refresh);
  ASSERT_EQ(missedOnce.status, 0) << missedOnce.err;
  EXPECT_NE(missedOnce.out.find("0 removed from the catalogue"), std::string::npos) << missedOnce.out;
  auto missedTwice = scan(ranges, refresh);
  ASSERT_EQ(missedTwice.status, 0) << missedTwice.err;
  EXPECT_NE(missedTwice.out.find("1 removed from the catalogue, 0 moved"), std::string::npos) << missedTwice.out;
  EXPECT_EQ(rows(), (std::vector<std::string>{"127.0.15.1 " + p + " LAX plain 1 40000",
                                              "127.0.15.3 " + p + " AMS plain 1 40000",
                                              "127.0.15.4 " + p + " SIN plain 9 40000"}));
}

TEST_P(ScanTest, AWorkingAddressWithACodeImportWouldRefuseIsCountedNotStored) {
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.16.1", at("HKG"));
  edges.add("127.0.16.2", at(std::string(128, 'Q')), port);
  const std::string p = std::to_string(port);
  const auto run = scan("127.0.16.1 asn=1\n127.0.16.2 asn=1\n", {"-ports", p, "-allow-reserved"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(rows(), (std::vector<std::string>{"127.0.16.1 " + p + " HKG plain 1 40000"}));
  EXPECT_NE(run.out.find("1 working addresses were not stored: their data-centre code is not three capital letters"),
            std::string::npos)
      << run.out;
  // What is stored exports into a file that imports again.
  const std::string file = dir_ + "/catalogue.csv";
  ASSERT_EQ(command({"export", "candidates", file, "-db", db_->url()}).status, 0);
  const auto again = command({"import", "candidates", file, "-db", db_->url(), "-replace"});
  EXPECT_EQ(again.status, 0) << again.err;
}

TEST_P(ScanTest, AJoiningWorkerProbesWhatTheScanAllowsNotWhatItWasTold) {
  auto shared = store_->sharedScans();
  if (!shared) GTEST_SKIP() << "a scan on SQLite runs in one process";
  FakeEdges edges;
  const std::uint16_t port = edges.add("127.0.17.1", at("HKG"));
  model::IpInfo loopback;
  loopback.IP = "127.0.17.1", loopback.Port = port, loopback.Asn = 1;
  // Addresses put in the database some other way than from a checked ranges file.
  auto refusing = shared->start({{loopback}}, 1, /*allowReserved*/ false, server::nowNanos());
  ASSERT_TRUE(refusing && refusing.value());
  const auto refused = command({"scan", "-db", db_->url(), "-join", "-allow-reserved"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(tracesTo(edges, "127.0.17.1"), 0u);
  EXPECT_NE(refused.out.find("1 addresses are reserved and were not probed"), std::string::npos) << refused.out;
  EXPECT_TRUE(rows().empty());

  auto allowing = shared->start({{loopback}}, 1, /*allowReserved*/ true, server::nowNanos());
  ASSERT_TRUE(allowing && allowing.value());
  const auto probed = command({"scan", "-db", db_->url(), "-join"});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(tracesTo(edges, "127.0.17.1"), 1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"127.0.17.1 " + std::to_string(port) + " HKG plain 1 40000"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ScanTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
