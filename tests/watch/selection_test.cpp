#include "watch/selection.hpp"

#include <gtest/gtest.h>

#include "watch/notify.hpp"

namespace quarlo::watch {
namespace {

engine::Passed passed(std::string ip, std::int64_t port, double speed, std::int64_t tcpMs = 10) {
  engine::Passed p;
  p.candidate.IP = ip;
  p.candidate.Port = port;
  p.result.Ip = std::move(ip);
  p.result.Port = port;
  p.result.DownloadSpeed = speed;
  p.result.TcpDuration = tcpMs * 1'000'000;
  p.result.TLS = port != 80;
  return p;
}

// A ranking by speed: four IPv4 (one of them plain, one on another port) and two IPv6 above the
// GOST threshold, then slow ones.
std::vector<engine::Passed> ranking() {
  return {passed("198.19.0.1", 443, 9000),  passed("2001:2::1", 443, 8000), passed("198.19.0.2", 443, 7000),
          passed("198.19.0.3", 8443, 6000), passed("198.19.0.6", 80, 5500), passed("2001:2::2", 443, 5000),
          passed("198.19.0.4", 443, 1500),  passed("2001:2::3", 443, 1000), passed("198.19.0.5", 443, 500)};
}

TEST(WatchedSet, EachPublicationsTopPerFamilyMergedInRankingOrder) {
  struct Case {
    const char* name;
    model::Options options;
    std::vector<std::string> expected;
  };
  model::Options none;
  none.watchTop = 2;
  model::Options gost = none;
  gost.gost = true;
  model::Options dns = none;
  dns.dns = "ns.lab.test";
  dns.dnsTop = 1;  // its own rule takes one per family: the watch keeps no more
  model::Options sub = none;
  sub.sub = true;
  sub.subLimit = 900;
  sub.watchTop = 4;
  model::Options dnsAndSub = dns;
  dnsAndSub.sub = true;
  dnsAndSub.subLimit = 6500;
  const Case cases[] = {
      {"no publication: the ranking's top",
       none,
       {"198.19.0.1:443", "[2001:2::1]:443", "198.19.0.2:443", "[2001:2::2]:443"}},
      {"GOST: fast enough, top two per family of each service",
       gost,
       {"198.19.0.1:443", "[2001:2::1]:443", "198.19.0.2:443", "198.19.0.6:80", "[2001:2::2]:443"}},
      {"DNS: on its port, its own top", dns, {"198.19.0.1:443", "[2001:2::1]:443"}},
      {"subscription: at or above the limit, up to four per family",
       sub,
       {"198.19.0.1:443", "[2001:2::1]:443", "198.19.0.2:443", "198.19.0.3:8443", "198.19.0.6:80", "[2001:2::2]:443",
        "[2001:2::3]:443"}},
      {"DNS and subscription merged", dnsAndSub, {"198.19.0.1:443", "[2001:2::1]:443", "198.19.0.2:443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addressTexts(watchedSet(ranking(), c.options)), c.expected);
  }
  // Nothing fast enough for GOST: nothing to watch for it.
  EXPECT_TRUE(watchedSet({passed("198.19.0.9", 443, 100)}, gost).empty());
}

CheckResult sample(std::optional<double> speed, std::optional<std::int64_t> connectMs = 20, bool passed = true) {
  CheckResult c;
  c.passed = passed;
  c.speed = speed;
  c.connectMs = connectMs;
  if (!passed) c.why = "connect";
  return c;
}

TEST(WatchJudgement, DegradedAgainstTheBaseline) {
  const CheckResult baseline = sample(1000.0, 20);
  CheckResult budget = sample(std::nullopt);
  budget.budgetSpent = true;
  struct Case {
    const char* name;
    CheckResult check;
    bool speedMeasured;
    bool degraded;
  };
  const Case cases[] = {
      {"as fast", sample(1000.0), true, false},
      {"just above half", sample(501.0), true, false},
      {"below half", sample(499.0), true, true},
      {"failed", sample(std::nullopt, std::nullopt, false), true, true},
      {"failed without speed", sample(std::nullopt, std::nullopt, false), false, true},
      {"budget spent: not judged", budget, true, false},
      {"connect doubled, no speed", sample(std::nullopt, 41), false, true},
      {"connect grew a little, no speed", sample(std::nullopt, 39), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(degraded(c.check, baseline, 50, c.speedMeasured), c.degraded);
  }
  // -watch-drop 0: only a failure counts.
  EXPECT_FALSE(degraded(sample(1.0, 900), baseline, 0, true));
  EXPECT_FALSE(degraded(sample(std::nullopt, 900), baseline, 0, false));
}

TEST(WatchJudgement, ANewSetMustBeBetterByTheMargin) {
  const std::vector<CheckResult> working = {sample(1000.0, 30), sample(1000.0, 50), sample(std::nullopt, 40, false)};
  // The working set's mean counts its failed sample as 0: (1000 + 1000 + 0) / 3.
  EXPECT_NEAR(*setScore(working, true), 666.67, 0.01);
  EXPECT_EQ(*setScore(working, false), 30);  // the lower middle of the connects that opened
  struct Case {
    std::vector<CheckResult> candidate;
    bool speedMeasured;
    bool better;
  };
  const Case cases[] = {
      {{sample(780.0), sample(810.0)}, true, false},  // +20 % is 800: 795 is not enough
      {{sample(800.0), sample(802.0)}, true, true},
      {{sample(20.0, 25), sample(20.0, 26)}, false, false},  // -20 % of 30 ms needs 24: 25 is not enough
      {{sample(20.0, 23), sample(20.0, 24)}, false, true},
      {{}, true, false},  // nothing measured is never better
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(betterBy(working, cases[i].candidate, 20, cases[i].speedMeasured), cases[i].better);
  }
  // Noise of a few per cent never swaps.
  EXPECT_FALSE(betterBy({sample(1000.0)}, {sample(1090.0)}, 20, true));
  EXPECT_TRUE(betterBy({sample(1000.0)}, {sample(1090.0)}, 0, true));
  EXPECT_FALSE(betterBy({sample(1000.0)}, {sample(1000.0)}, 0, true));
}

TEST(Notification, IsOneSmallJsonDocument) {
  const Notification n{"2026-12-18T05:00:00Z",
                       "change",
                       {"198.19.0.1:443", "[2001:2::1]:443"},
                       {"198.19.0.2:443"},
                       "198.19.0.1:443 \"slow\""};
  EXPECT_EQ(notificationJson(n),
            R"({"time":"2026-12-18T05:00:00Z","event":"change","old":["198.19.0.1:443","[2001:2::1]:443"],)"
            R"("new":["198.19.0.2:443"],"reason":"198.19.0.1:443 \"slow\""})");
}

}  // namespace
}  // namespace quarlo::watch
