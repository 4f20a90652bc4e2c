// `quarlo-server scan` over the edge farm's ranges: the catalogue it stores is the lab's truth,
// every working address with its data centre, TLS and source port, and no other; on PostgreSQL
// the same whether one worker scans, two share the scan, or one of two is killed mid-scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// Blocks around the farm's edges, every port of the table where a line names none. 198.19.20.5
// speaks TLS on a plain port: only its own line finds it. 198.19.20.6 answers a wrong trace.
const std::string kRanges =
    "198.19.20.5:8080 tls asn=13335\n"
    "198.19.20.0/29 asn=13335      # .1 to .6\n"
    "198.19.21.0/30                # .1 and .2\n"
    "198.19.22.0/29\n"
    "198.19.20.2 asn=13335         # inside the first block: probed once\n"
    "2001:2::20:0/126 asn=209242   # ::20:1 and ::20:2\n";

bool scanned(const TrueEdge& e) {
  static const std::set<std::string> addresses = {"198.19.20.1", "198.19.20.2", "198.19.20.3",  "198.19.20.4",
                                                  "198.19.20.5", "198.19.20.6", "198.19.21.1",  "198.19.21.2",
                                                  "198.19.22.1", "198.19.22.2", "198.19.22.3",  "198.19.22.4",
                                                  "198.19.22.5", "198.19.22.6", "2001:2::20:1", "2001:2::20:2"};
  return addresses.contains(e.ip);
}

std::vector<std::string> split(const std::string& line, char separator = ',') {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, separator);) fields.push_back(f);
  return fields;
}

// One catalogue entry as the tests compare it: address, port, TLS, data centre, AS number and
// source port (the connect time varies from scan to scan).
std::string entry(const std::string& ip, std::int64_t port, bool tls, const std::string& iata, std::int64_t asn,
                  std::int64_t sourcePort) {
  return ip + " " + std::to_string(port) + " " + (tls ? "true" : "false") + " " + iata + " " + std::to_string(asn) +
         " " + std::to_string(sourcePort);
}

// The entries of `quarlo-server export candidates` output.
std::set<std::string> exported(const std::string& csvText) {
  std::set<std::string> stored;
  std::istringstream csv(csvText);
  std::string line;
  std::getline(csv, line);  // the header
  for (; std::getline(csv, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto f = split(line);  // uuid,ip,port,source_port,iata,tls,asn,tcp_delay,speed
    EXPECT_EQ(f.size(), 9u) << line;
    if (f.size() != 9) continue;
    stored.insert(f[1] + " " + f[2] + " " + f[5] + " " + f[4] + " " + f[6] + " " + f[3]);
  }
  return stored;
}

// The scanned addresses of the truth as "ip port tls colo asn source-port", with `changes` made.
std::set<std::string> expectedCatalogue(const LabOutput& run, const std::map<std::string, std::string>& movedTo = {},
                                        const std::set<std::string>& killed = {}) {
  std::set<std::string> expected;
  for (const auto& e : run.expected())
    if (scanned(e) && !killed.contains(e.ip)) {
      const std::int64_t asn = e.ip.starts_with("2001:") ? 209242 : e.ip.starts_with("198.19.20.") ? 13335 : 64512;
      const auto moved = movedTo.find(e.ip);
      expected.insert(
          entry(e.ip, e.port, e.tls, moved != movedTo.end() ? moved->second : e.colo, asn, e.expectedSourcePort));
    }
  EXPECT_FALSE(expected.empty());
  return expected;
}

const std::string kScan =
    "quarlo-server scan -db sqlite:scan.db -ranges ranges -asn 64512 -sample 8 -allow-reserved "
    "-trace-host \"$LAB_SPEEDTEST_HOST\" -portcheck-host \"$LAB_PORTCHECK_HOST\"";

TEST(Scan, TheFarmsRangesGiveTheCatalogueOfTheTruth) {
  REQUIRE_LAB();
  const std::string script = "cat > ranges &&\n" + kScan +
                             " > scan.out 2>&1; echo $? > scan.status\n"
                             "quarlo-server export candidates catalogue.csv -db sqlite:scan.db > export.out 2>&1\n";
  const auto run = runInLab("e2e-scan", "e2e-list", {"sh", "-c", script}, {kRanges});
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_EQ(run.file("scan.status"), "0\n") << run.file("scan.out");
  // 16 addresses on 13 ports, 198.19.20.5:8080 once.
  EXPECT_NE(run.file("scan.out").find("scanned 208 addresses and ports"), std::string::npos) << run.file("scan.out");
  EXPECT_EQ(exported(run.file("catalogue.csv")), expectedCatalogue(run))
      << run.file("scan.out") << run.file("export.out");
}

// The network shifts under a stored catalogue: two addresses move to other data centres and two
// die. A refresh takes the moves at once and removes the dead after -drop-after misses in a row.
TEST(Scan, RefreshFollowsDataCentresThatMoveAndDropsAddressesThatDie) {
  REQUIRE_LAB();
  const std::string refresh = kScan + " -refresh -drop-after 2";
  const std::string script =
      "cat > ranges &&\n" + kScan +
      " > scan.out 2>&1 &&\n"
      "quarlo-lab-tool alter \"$LAB_STATE\" move 198.19.20.1 SIN move 2001:2::20:1 NRT kill 198.19.21.2 "
      "kill 198.19.22.3 &&\n" +
      refresh +
      " > refresh1.out 2>&1 &&\n"
      "quarlo-server export candidates after1.csv -db sqlite:scan.db > /dev/null &&\n" +
      refresh +
      " > refresh2.out 2>&1 &&\n"
      "quarlo-server export candidates after2.csv -db sqlite:scan.db > /dev/null\n";
  const auto run = runInLab("e2e-refresh", "e2e-list", {"sh", "-c", script}, {kRanges});
  ASSERT_EQ(run.status, 0) << run.labLog << run.file("scan.out") << run.file("refresh1.out")
                           << run.file("refresh2.out");
  const std::map<std::string, std::string> moved = {{"198.19.20.1", "SIN"}, {"2001:2::20:1", "NRT"}};
  EXPECT_EQ(exported(run.file("after1.csv")), expectedCatalogue(run, moved)) << run.file("refresh1.out");
  EXPECT_EQ(exported(run.file("after2.csv")), expectedCatalogue(run, moved, {"198.19.21.2", "198.19.22.3"}))
      << run.file("refresh2.out");
  EXPECT_NE(run.file("refresh2.out").find("2 removed from the catalogue"), std::string::npos)
      << run.file("refresh2.out");
}

// A lab whose catalogue is scanned (as the demo's is) scans while every edge is healthy, so every
// edge is listed; the faults come on afterwards and the tool drops or keeps each faulty edge as
// the truth says, exactly as with an imported catalogue.
TEST(Scan, FaultsTurnedOnAfterTheScanMeetTheToolAsPlanned) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-scanned", "e2e-scanned", {"quarlo", "-gui=false", "-speedtest", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  std::size_t faulty = 0;
  for (const auto& e : run.edges) faulty += !e.faults.empty();
  ASSERT_GE(faulty, 10u);
  EXPECT_NE(run.log("scan").find(": 40 working"), std::string::npos) << run.log("scan");
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), /*ws*/ false);
}

// clang-format off
// Three scans of one block on PostgreSQL: two workers sharing it, one alone, and two of which one
// is killed while it holds a chunk. Each worker's lines carry the time they came; an API instance
// on the database is asked for its catalogue every 50 ms throughout.
const char* const kSharedScript = R"SH(set -u
. "$LAB_STATE/lab.env"
db=$(cat "$LAB_STATE/database.url")
api=$(awk -F'\t' '$1 == "api1" { print $2 }' "$LAB_STATE/instances.tsv")
printf '198.19.30.0/28 asn=13335\n2001:2::30:1 asn=209242\n' > ranges
# A scan worker in the background; NAME.txt gets its lines time-stamped and "exit N", NAME.pid its pid.
worker() {
  local name=$1
  shift
  {
    bash -c 'echo $$ > "$0.pid"; exec "$@"' "$name" quarlo-server scan -db "$db" -allow-reserved \
      -trace-host "$LAB_SPEEDTEST_HOST" -portcheck-host "$LAB_PORTCHECK_HOST" "$@" 2>&1
    echo "exit $?"
  } | while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done > "$name.txt" &
}
# FILE PATTERN COUNT: waits (10 s at most) until FILE has COUNT lines with PATTERN.
await() {
  local i n
  for i in $(seq 1 1000); do
    n=$(grep -c "$2" "$1" 2>/dev/null)
    [ "${n:-0}" -ge "$3" ] && return
    sleep 0.01
  done
}
watch() {
  local i t got
  for i in $(seq 1 2000); do
    [ -e watch.stop ] && break
    t=$EPOCHREALTIME
    got=$(curl -sS --max-time 2 -A "QUARLO/$LAB_CLIENT_TOKEN" "$api/ip?ASN=0&Port=0&IATA=0" 2>/dev/null |
      grep -o '"ip":"[^"]*","port":[0-9]*' | sed 's/"ip":"\(.*\)","port":/\1 /' | sort | paste -sd, -)
    echo "$t ${got:-none}"
    sleep 0.05
  done > watch.txt
}
scan=(-ranges ranges -ports 443,80 -sample 256 -chunk 3)

watch & watcher=$!
sleep 0.5
worker pair-a "${scan[@]}"; a=$!
await pair-a.txt 'started scan' 1
worker pair-b -join; b=$!
wait $a $b
quarlo-server export candidates pair.csv -db "$db" > export.txt 2>&1

worker solo "${scan[@]}"; wait $!
quarlo-server export candidates solo.csv -db "$db" >> export.txt 2>&1

worker kill-a "${scan[@]}" -lease 2; a=$!
await kill-a.txt 'started scan' 1
worker kill-b -join -lease 2; b=$!
await kill-a.txt 'scan: chunk' 2
kill -KILL "$(cat kill-a.pid)"
wait $a $b
quarlo-server export candidates killed.csv -db "$db" >> export.txt 2>&1
touch watch.stop; wait $watcher
)SH";
// clang-format on

constexpr int kChunks = 10;  // 15 addresses on 2 ports, 3 a chunk
constexpr double kLease = 2;

struct WorkerLog {
  std::string text;
  std::vector<std::pair<int, double>> claims;  // chunk number, when
  int probed = -1;                             // "this worker probed N chunks"
  int exit = -1;
  bool swapped = false;  // this worker swapped the catalogue in
};

WorkerLog workerLog(const std::string& text) {
  WorkerLog log;
  log.text = text;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const double at = std::stod(line.substr(0, space));
    const std::string rest = line.substr(space + 1);
    if (rest.starts_with("scan: chunk ") && rest.find(" of scan ") != std::string::npos)
      log.claims.emplace_back(std::stoi(rest.substr(12)), at);
    else if (rest.starts_with("scan: this worker probed ")) log.probed = std::stoi(rest.substr(25));
    else if (rest.starts_with("exit ")) log.exit = std::stoi(rest.substr(5));
    if (rest.find("removed from the catalogue") != std::string::npos) log.swapped = true;
  }
  return log;
}

std::set<int> numbers(const WorkerLog& log) {
  std::set<int> out;
  for (const auto& [n, at] : log.claims) out.insert(n);
  return out;
}

TEST(Scan, WorkersOnPostgresqlShareAScanTakeOverADeadWorkersChunksAndSwapOnce) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-scan-pg", "e2e-scan-shared", {"bash", "-c", kSharedScript});
  ASSERT_EQ(run.status, 0) << run.labLog;

  std::set<std::string> truth, oldAddresses, newAddresses;
  for (const auto& e : run.expected()) {
    truth.insert(entry(e.ip, e.port, e.tls, e.colo, e.asn, e.expectedSourcePort));
    newAddresses.insert(e.ip + " " + std::to_string(e.port));
  }
  for (const auto& e : run.edges) oldAddresses.insert(e.ip + " " + std::to_string(e.port));
  ASSERT_EQ(truth.size(), 11u);  // 13 edges, one refusing and one with a wrong trace
  ASSERT_NE(oldAddresses, newAddresses) << "the imported catalogue must differ from the scanned one";

  // Two workers split the chunks, each chunk probed once, and give the truth, as one worker does.
  const auto pairA = workerLog(run.file("pair-a.txt")), pairB = workerLog(run.file("pair-b.txt"));
  const auto solo = workerLog(run.file("solo.txt"));
  EXPECT_EQ(pairA.exit, 0) << pairA.text;
  EXPECT_EQ(pairB.exit, 0) << pairB.text;
  EXPECT_EQ(solo.exit, 0) << solo.text;
  EXPECT_GE(pairA.claims.size(), 1u) << pairA.text;
  EXPECT_GE(pairB.claims.size(), 1u) << pairB.text;
  EXPECT_EQ(pairA.claims.size() + pairB.claims.size(), std::size_t{kChunks}) << pairA.text << pairB.text;
  EXPECT_EQ(pairA.probed + pairB.probed, kChunks);
  std::set<int> all = numbers(pairA);
  all.merge(numbers(pairB));
  EXPECT_EQ(all.size(), std::size_t{kChunks});
  EXPECT_EQ(pairA.swapped + pairB.swapped, 1) << "one worker swaps the catalogue in";
  EXPECT_EQ(solo.probed, kChunks);
  EXPECT_EQ(exported(run.file("pair.csv")), truth) << run.file("export.txt");
  EXPECT_EQ(exported(run.file("solo.csv")), truth) << run.file("export.txt");

  // The killed worker's chunk is taken over once its lease has run out, and the scan completes.
  const auto killA = workerLog(run.file("kill-a.txt")), killB = workerLog(run.file("kill-b.txt"));
  EXPECT_EQ(killA.exit, 128 + 9) << killA.text;
  EXPECT_EQ(killB.exit, 0) << killB.text;
  ASSERT_GE(killA.claims.size(), 2u) << killA.text;
  EXPECT_EQ(killA.probed, -1) << "the killed worker ended before its summary";
  const auto [held, heldAt] = killA.claims.back();
  const auto takeover =
      std::find_if(killB.claims.begin(), killB.claims.end(), [held = held](const auto& c) { return c.first == held; });
  ASSERT_NE(takeover, killB.claims.end()) << "chunk " << held << " was never taken over\n" << killB.text;
  // The killed worker's line came a moment after its claim; a busy machine can stretch that moment.
  EXPECT_GE(takeover->second - heldAt, kLease - 0.5) << "taken over before the lease ran out";
  std::set<int> finished = numbers(killB);
  for (std::size_t i = 0; i + 1 < killA.claims.size(); ++i) finished.insert(killA.claims[i].first);
  EXPECT_EQ(finished.size(), std::size_t{kChunks});
  EXPECT_EQ(killB.probed, static_cast<int>(killB.claims.size()));
  EXPECT_TRUE(killB.swapped) << killB.text;
  EXPECT_EQ(exported(run.file("killed.csv")), truth) << run.file("export.txt");

  // The API instance served the imported catalogue until the first scan's swap, then the scanned
  // one for good: never a half scan, not even while a dead worker's chunk waited for its lease.
  double lastClaim = 0, firstClaimByB = 1e300;
  for (const auto* log : {&pairA, &pairB})
    for (const auto& [n, at] : log->claims) lastClaim = std::max(lastClaim, at);
  if (!pairB.claims.empty()) firstClaimByB = pairB.claims.front().second;
  std::istringstream watch(run.file("watch.txt"));
  std::size_t oldDuringScan = 0, polls = 0;
  double firstNew = 0;
  for (std::string line; std::getline(watch, line); ++polls) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const double at = std::stod(line.substr(0, space));
    const auto items = split(line.substr(space + 1));
    const std::set<std::string> served(items.begin(), items.end());
    if (served == oldAddresses) {
      EXPECT_EQ(firstNew, 0) << "the old catalogue came back at " << line;
      if (at > firstClaimByB) ++oldDuringScan;
    } else if (served == newAddresses) {
      if (firstNew == 0) firstNew = at;
    } else {
      ADD_FAILURE() << "neither the old catalogue nor the new one: " << line;
    }
  }
  EXPECT_GT(polls, 20u);
  EXPECT_GT(oldDuringScan, 0u) << "no request came while the two workers scanned";
  ASSERT_GT(firstNew, 0) << "the scanned catalogue was never served";
  EXPECT_GT(firstNew, lastClaim) << "the new catalogue was served before the last chunk was claimed";
}

}  // namespace
}  // namespace quarlo::e2e
