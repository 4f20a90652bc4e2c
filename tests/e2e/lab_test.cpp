// The lab itself, seen from the client's namespace with ordinary tools: the wire's delays and
// black holes, the name service (system resolver and DNS over HTTPS), the edges' replies and
// pacing, the GOST stand-in's answers, and that nothing leaks out of the lab.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  for (double v; in >> v;) out.push_back(v);
  return out;
}

TEST(Lab, StandsInForTheNetworkAndKeepsEverythingInside) {
  REQUIRE_LAB();
  const std::string script = R"(
h=$LAB_SPEEDTEST_HOST
for i in 1 2 3 4 5 6 7 8; do curl -s -o /dev/null -w '%{time_connect}\n' http://198.19.1.1/none; done > rtt40.txt
curl -s -o /dev/null --connect-timeout 1 https://198.19.1.3/; echo $? > blackhole.status
curl -s -A lab-agent/1 --resolve "$h:443:198.19.1.2" "https://$h/cdn-cgi/trace" > trace-tls.txt
curl -s -A lab-agent/1 --resolve "$h:443:[2001:2::1:1]" "https://$h/cdn-cgi/trace" > trace-v6.txt
curl -s -A lab-agent/1 --resolve "$h:443:198.19.1.4" "https://$h/cdn-cgi/trace" > trace-wrong-uag.txt
curl -s -o /dev/null -w '%{size_download} %{time_starttransfer} %{time_total}\n' -H "Host: $h" "http://198.19.1.1/__down?bytes=8000000" > download.txt
curl -s --resolve "$LAB_PORTCHECK_HOST:443:198.19.1.2" "https://$LAB_PORTCHECK_HOST/" > portcheck.txt
curl -s -o /dev/null --resolve "elsewhere.lab.invalid:443:198.19.1.2" https://elsewhere.lab.invalid/; echo $? > wrong-name.status
getent ahostsv4 "api1.$LAB_SRV_DOMAIN" | head -n 1 > getent.txt
getent hosts example.com > /dev/null; echo $? > leak-dns.status
curl -s -o /dev/null --connect-timeout 2 http://192.0.2.1/; echo $? > leak-route.status
curl -s -o /dev/null -w '%{remote_ip}' --doh-url "https://$LAB_DOH_RESOLVER/dns-query" "https://api1.$LAB_SRV_DOMAIN/ping" > doh.txt
body='{"name":"s1","addr":":4000","forwarder":{"nodes":[{"name":"a","addr":"198.19.1.1:80"}]}}'
curl -s -X POST -d "$body" http://127.0.0.1:18080/config/services > gost-create.txt
curl -s -X POST -d "$body" http://127.0.0.1:18080/config/services > gost-duplicate.txt
curl -s -X PUT -d '{"name":"x"}' http://127.0.0.1:18080/config/services/missing > gost-missing.txt
curl -s -H "Host: $h" http://127.0.0.1:4000/cdn-cgi/trace > gost-forward.txt
true
)";
  const auto run = runInLab("e2e-lab", "lab-selftest", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;

  // The wire holds each packet for half the round trip and adds little: the quickest of eight
  // connects (a busy machine only ever makes one slower) lands just above the 40 ms.
  auto connects = numbers(run.file("rtt40.txt"));
  ASSERT_EQ(connects.size(), 8u);
  std::sort(connects.begin(), connects.end());
  EXPECT_GE(connects.front(), 0.040);
  EXPECT_LE(connects.front(), 0.0425) << run.file("rtt40.txt");
  EXPECT_EQ(run.file("blackhole.status"), "28\n") << "a black hole makes the connect time out";

  // Edges: the trace echoes the agent and names the data centre, over IPv4 and IPv6.
  const std::string trace = run.file("trace-tls.txt");
  EXPECT_NE(trace.find("\nuag=lab-agent/1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\ncolo=NRT\n"), std::string::npos) << trace;
  EXPECT_NE(run.file("trace-v6.txt").find("\ncolo=SIN\n"), std::string::npos) << run.file("trace-v6.txt");
  EXPECT_EQ(run.file("trace-wrong-uag.txt").find("uag=lab-agent/1"), std::string::npos);
  EXPECT_NE(run.file("trace-wrong-uag.txt").find("\nuag="), std::string::npos);
  EXPECT_EQ(run.file("portcheck.txt"), "2096");
  EXPECT_EQ(run.file("wrong-name.status"), "60\n") << "the edges hold certificates for the lab's names only";
  // 8,000,000 bytes paced at 8 MiB/s take 0.95 s, never less.
  const auto download = numbers(run.file("download.txt"));
  ASSERT_EQ(download.size(), 3u);
  EXPECT_EQ(download[0], 8000000);
  EXPECT_GE(download[2] - download[1], 0.9);
  EXPECT_LE(download[2] - download[1], 1.8);

  // Name service: the system resolver and DNS over HTTPS both answer from the lab's zone.
  EXPECT_EQ(run.file("getent.txt").substr(0, 12), "198.19.0.10 ") << run.file("getent.txt");
  EXPECT_EQ(run.file("doh.txt"), "198.19.0.10");
  EXPECT_GT(countLines(run.log("dns"), "doh 198.18.0.1 type 1 api1."), 0u) << run.log("dns");

  // Nothing leaves the lab: names outside it are unknown, addresses outside it unreachable.
  EXPECT_EQ(run.file("leak-dns.status"), "2\n");
  EXPECT_EQ(run.file("leak-route.status"), "7\n");

  // The GOST stand-in answers as GOST 3 does and forwards to its node.
  EXPECT_EQ(run.file("gost-create.txt"), "{\"msg\":\"OK\"}");
  EXPECT_EQ(run.file("gost-duplicate.txt"), "{\"code\":40002,\"msg\":\"service s1 already exists\"}");
  EXPECT_EQ(run.file("gost-missing.txt"), "{\"code\":40004,\"msg\":\"service missing not found\"}");
  EXPECT_NE(run.file("gost-forward.txt").find("\ncolo=HKG\n"), std::string::npos) << run.file("gost-forward.txt");
}

// What a watch is tested with: alter slows one edge to a fifth of its planned bandwidth (said
// twice, it stays a fifth), cuts the wire so that edges, API server and notify receiver all time
// out, and mends it; the notify receiver keeps each POST that reached it as one line.
TEST(Lab, AlterSlowsAnEdgeAndCutsTheWireAndTheNotifyReceiverKeepsWhatArrives) {
  REQUIRE_LAB();
  const std::string script = R"(
h=$LAB_SPEEDTEST_HOST
edge() { curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}\n' --resolve "$h:443:198.19.40.1" "https://$h/__down?bytes=8000000"; }
post() { curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' --connect-timeout 1 --max-time 3 -X POST --data-binary "$1" "$LAB_NOTIFY_URL"; }
echo "$LAB_NOTIFY_URL" > url.txt
edge > planned.txt; edge >> planned.txt
quarlo-lab-tool alter "$LAB_STATE" bandwidth 198.19.40.1 0.2 && quarlo-lab-tool alter "$LAB_STATE" bandwidth 198.19.40.1 0.2
edge > fifth.txt; edge >> fifth.txt
post '{"reason":"first",
"to":["198.19.40.2"]}' > notify-first.code
head -c 70000 /dev/zero | tr '\0' x > big.txt; post @big.txt > notify-big.code
curl -s -o /dev/null -w '%{http_code}' "$LAB_NOTIFY_URL" > notify-get.code
quarlo-lab-tool alter "$LAB_STATE" down; echo $? > down.status
curl -s -o /dev/null --connect-timeout 1 --resolve "$h:443:198.19.40.1" "https://$h/cdn-cgi/trace"; echo $? > down-edge.status &
curl -s -o /dev/null --connect-timeout 1 --resolve "$h:443:[2001:2::40:1]" "https://$h/cdn-cgi/trace"; echo $? > down-edge6.status &
curl -s -o /dev/null --connect-timeout 1 "https://api1.$LAB_SRV_DOMAIN/ping"; echo $? > down-api.status &
kdig +time=1 +retry=0 @198.19.0.53 "api1.$LAB_SRV_DOMAIN" A > down-dns.txt 2>&1; echo $? > down-dns.status &
post lost > notify-down.code; echo " $?" >> notify-down.code
wait
quarlo-lab-tool alter "$LAB_STATE" up; echo $? > up.status
curl -s --connect-timeout 1 --resolve "$h:443:198.19.40.1" "https://$h/cdn-cgi/trace" > up-trace.txt
post '{"reason":"second"}' > notify-second.code
cp "$LAB_NOTIFY_LOG" notified.txt
true
)";
  RunOptions options;
  options.limit = std::chrono::seconds(60);
  const auto run = runInLab("e2e-labwatch", "e2e-watch", {"bash", "-c", script}, options);
  ASSERT_EQ(run.status, 0) << run.labLog;
  EXPECT_LT(run.seconds, 30);
  EXPECT_EQ(run.file("url.txt"), std::string(kNotifyUrl) + "\n");

  // The body's time of the quicker of two downloads each way, since a busy machine only slows one.
  const auto bodySeconds = [&](const std::string& name) {
    const auto v = numbers(run.file(name));
    EXPECT_EQ(v.size(), 4u) << name << ": " << run.file(name);
    return v.size() == 4 ? std::min(v[1] - v[0], v[3] - v[2]) : 0.0;
  };
  const double planned = bodySeconds("planned.txt"), fifth = bodySeconds("fifth.txt");
  // 8,000,000 bytes at 24 MiB/s take 0.32 s, at a fifth of it 1.59 s, never less: the farm paces
  // them. A busy machine may stretch either a little; said twice, the fifth is not a 25th.
  EXPECT_GE(planned, 0.3);
  EXPECT_GE(fifth, 1.55);
  EXPECT_GE(fifth / planned, 3.5) << planned << " s, then " << fifth << " s";
  EXPECT_LE(fifth / planned, 6.5) << planned << " s, then " << fifth << " s";

  // Down: a cut line, where every connect times out (curl's 28) and DNS gets no answer.
  EXPECT_EQ(run.file("down.status"), "0\n");
  for (const char* name : {"down-edge.status", "down-edge6.status", "down-api.status"})
    EXPECT_EQ(run.file(name), "28\n") << name;
  EXPECT_NE(run.file("down-dns.status"), "0\n") << run.file("down-dns.txt");
  EXPECT_EQ(run.file("notify-down.code"), "000 28\n");
  EXPECT_EQ(run.file("up.status"), "0\n");
  EXPECT_NE(run.file("up-trace.txt").find("\ncolo=HKG\n"), std::string::npos) << run.file("up-trace.txt");

  // The receiver keeps each POST that arrived as one line, refuses what is too big or no POST.
  EXPECT_EQ(run.file("notify-first.code"), "204");
  EXPECT_EQ(run.file("notify-big.code"), "413");
  EXPECT_EQ(run.file("notify-get.code"), "405");
  EXPECT_EQ(run.file("notify-second.code"), "204");
  const std::vector<std::string> expected = {R"({"reason":"first", "to":["198.19.40.2"]})", R"({"reason":"second"})"};
  EXPECT_EQ(run.notifications(), expected) << run.log("notify");
  EXPECT_EQ(run.file("notified.txt"), run.log("notifications")) << "LAB_NOTIFY_LOG is the receiver's log";
}

}  // namespace
}  // namespace quarlo::e2e
