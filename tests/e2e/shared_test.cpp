// Three API instances on one PostgreSQL database, all behind the SRV record: one is stopped before
// the tool starts and the race picks another; the subscription uploaded through one is served by
// the others; an import reaches every instance within seconds; a database that stalls for 10 s
// leaves the catalogue answering.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

// The lines of `text` of the form "KEY VALUE...", by key.
std::map<std::string, std::string> keyed(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// clang-format off
const char* const kScript = R"SH(set -u
. "$LAB_STATE/lab.env"
db=$(cat "$LAB_STATE/database.url")
ua="QUARLO/$LAB_CLIENT_TOKEN"
url() { awk -F'\t' -v n="$1" '$1 == n { print $2 }' "$LAB_STATE/instances.tsv"; }
# status and seconds of one request, the body to $2
get() { curl -sS --max-time 5 -A "$ua" -o "$2" -w '%{http_code} %{time_total}' "$1" 2>/dev/null || echo "000 5"; }
pg=$(head -n1 "$LAB_STATE/pg/data/postmaster.pid")
thaw() { kill -CONT "$pg" 2>/dev/null; pkill -CONT -P "$pg" 2>/dev/null; true; }
trap thaw EXIT

# The first-listed instance is gone before the tool starts.
one=$(cat "$LAB_STATE/api-one.pid")
kill "$one"
for i in $(seq 1 50); do kill -0 "$one" 2>/dev/null || break; sleep 0.1; done

quarlo -gui=false -sub > run.txt; echo $? > run.status
code=$(awk 'seen { print; exit } /^订阅IP已更新/ { seen = 1 }' run.txt)
for n in two three; do echo "$n $(get "$(url $n)/sub/$code" feed-$n.txt)" >> feeds.txt; done

# An import through the database alone, and how long each instance takes to serve it.
printf 'ip,port,iata,asn,tls\n198.19.99.9,443,ZRH,13335,true\n' > new.csv
quarlo-server import candidates new.csv -db "$db" > import.txt 2>&1; echo $? > import.status
start=$(date +%s%N)
for n in two three; do
  ms=none
  for i in $(seq 1 500); do
    get "$(url $n)/iata" iata.json > /dev/null
    if grep -q ZRH iata.json; then ms=$((($(date +%s%N) - start) / 1000000)); break; fi
    sleep 0.02
  done
  echo "$n $ms" >> propagation.txt
done

# The database stops answering for 10 s; the catalogue is asked every second meanwhile.
kill -STOP "$pg"; pkill -STOP -P "$pg"
for second in $(seq 1 10); do
  for n in two three; do
    for t in /as /port /iata '/ip?ASN=0&Port=0&IATA=0' /locations; do
      echo "$n$t $(get "$(url $n)$t" reply.json)" >> stall.txt
    done
  done
  sleep 1
done
thaw
for n in two three; do echo "$n $(get "$(url $n)/sub/$code" after-$n.txt)" >> after.txt; done
true
)SH";
// clang-format on

TEST(Shared, ThreeInstancesOnOneDatabaseServeOneCatalogueAndOneSetOfSubscriptions) {
  REQUIRE_LAB();
  const auto run = runInLab("e2e-shared", "e2e-shared", {"bash", "-c", kScript});
  ASSERT_EQ(run.status, 0) << run.labLog;
  ASSERT_EQ(run.file("run.status"), "0\n") << run.file("run.txt");

  // The race went to a live instance, and the upload was stored through it.
  const std::string upload = "\"POST /sub-***/ip\" 200";
  EXPECT_EQ(countLines(run.log("api-two"), upload) + countLines(run.log("api-three"), upload), 1u)
      << run.file("run.txt");
  EXPECT_EQ(countLines(run.log("api-one"), upload), 0u);

  // Both live instances serve the same feed: the uploader's and the other's.
  for (const auto& [name, outcome] : keyed(run.file("feeds.txt"))) EXPECT_EQ(outcome.substr(0, 3), "200") << name;
  const std::string feed = run.file("feed-two.txt");
  EXPECT_EQ(run.file("feed-three.txt"), feed);
  // What it holds is what the run found.
  std::set<std::string> found;
  for (const auto& row : run.csv("AS0-0-0.csv")) found.insert(row.ip + ":" + std::to_string(row.port));
  std::istringstream lines(feed);
  std::size_t fed = 0;
  for (std::string line; std::getline(lines, line); ++fed) EXPECT_TRUE(found.contains(line)) << line;
  EXPECT_GT(fed, 0u) << feed;

  // The import reached both instances within seconds.
  ASSERT_EQ(run.file("import.status"), "0\n") << run.file("import.txt");
  const auto propagation = keyed(run.file("propagation.txt"));
  ASSERT_EQ(propagation.size(), 2u) << run.file("propagation.txt");
  for (const auto& [name, ms] : propagation) {
    ASSERT_NE(ms, "none") << name << " never served the import";
    EXPECT_LT(std::stoi(ms), 3000) << name;
    std::printf("import served by %s after %s ms\n", name.c_str(), ms.c_str());
  }

  // Through the stall every catalogue request was answered, at once.
  std::istringstream stall(run.file("stall.txt"));
  std::size_t asked = 0;
  for (std::string target, status, seconds; stall >> target >> status >> seconds; ++asked) {
    EXPECT_EQ(status, "200") << target;
    EXPECT_LT(std::stod(seconds), 1.0) << target;
  }
  EXPECT_EQ(asked, 2u * 5 * 10);
  // And once the database is back, so is everything else.
  for (const auto& [name, outcome] : keyed(run.file("after.txt"))) EXPECT_EQ(outcome.substr(0, 3), "200") << name;
  EXPECT_EQ(run.file("after-two.txt"), feed);
}

}  // namespace
}  // namespace quarlo::e2e
