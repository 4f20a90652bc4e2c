// Publishing to DNS through the real binary against the lab's Knot DNS: the best addresses per
// family land in the name's records, a second run changes nothing, a new TTL is published (from a
// list run, over IPv6), a wrong or unknown key changes nothing and says why, and a server that
// drops every packet costs one exchange limit while the subscription step still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// kdig's answer lines ("best.cdn.lab.test. 60 IN A 198.19.30.1") as "A 198.19.30.1 60".
std::set<std::string> records(const std::string& answer) {
  std::set<std::string> out;
  std::istringstream in(answer);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string owner, ttl, cls, type, data;
    if (fields >> owner >> ttl >> cls >> type >> data) out.insert(type + " " + data + " " + ttl);
  }
  return out;
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(Dns, TheBestAddressesArePublishedOnceAndOnlyChangesAreSent) {
  REQUIRE_LAB();
  const std::string script =
      "cp " + std::string(QUARLO_SOURCE_DIR) +
      "/lab/data/locations.json . \n"
      "K=$LAB_AUTH_DNS_KEYS N=$LAB_AUTH_DNS_NAME S=$LAB_AUTH_DNS\n"
      "records() { for t in A AAAA; do kdig +tcp +noall +answer @\"$S\" \"$N\" $t; done > records$1.txt\n"
      "  kdig +tcp +short @\"$S\" \"$LAB_AUTH_DNS_ZONE\" SOA | awk '{print $3}' > serial$1.txt; }\n"
      "ms() { echo $(( $(date +%s%N) / 1000000 )); }\n"
      "records 0\n"
      "quarlo -gui=false -dns \"$S\" -dns-name \"$N\" -dns-key \"$K/update.key\" > run1.txt; echo $? > run1.status\n"
      "cp result/AS0-0-0.csv result/run1.csv\n"
      "records 1\n"
      "quarlo -gui=false -dns \"$S\" -dns-name \"$N\" -dns-key \"$K/update.key\" > run2.txt; echo $? > run2.status\n"
      "records 2\n"
      "tail -n +2 result/run1.csv | awk -F, '{ if (index($1, \":\")) print \"[\" $1 \"]:\" $2; else print $1 \":\" "
      "$2 }' > edges.txt\n"
      "quarlo -f edges.txt -dns \"[$LAB_AUTH_DNS6]:53\" -dns-name \"$N\" -dns-key \"$K/update.key\" -dns-ttl 120 "
      "> run3.txt; echo $? > run3.status\n"
      "records 3\n"
      "t0=$(ms); quarlo -gui=false -speedtest 0 -sub -dns \"$S\" -dns-name \"$N\" -dns-key \"$K/wrong.key\" > "
      "run4.txt; "
      "echo $? > run4.status; echo $(( $(ms) - t0 )) > run4.ms\n"
      "records 4\n"
      "quarlo -gui=false -speedtest 0 -dns \"$S\" -dns-name \"$N\" -dns-key \"$K/unknown.key\" > run5.txt; "
      "echo $? > run5.status\n"
      "t0=$(ms); quarlo -gui=false -speedtest 0 -sub -dns \"$LAB_AUTH_DNS_SILENT\" -dns-name \"$N\" -dns-key "
      "\"$K/update.key\" > run6.txt; echo $? > run6.status; echo $(( $(ms) - t0 )) > run6.ms\n"
      "records 6\n"
      "secret=$(awk '/secret:/ {print $2}' \"$K/update.key\"); echo ${#secret} > secret.length\n"
      "grep -lF \"$secret\" run*.txt > leaked.txt; true\n";
  const auto run = runInLab("e2e-dns", "e2e-dns", {"sh", "-c", script});
  ASSERT_EQ(run.status, 0) << run.labLog;
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(trimmed(run.file("run" + std::to_string(i) + ".status")), "0")
        << run.file("run" + std::to_string(i) + ".txt");

  // The tool's own ranking: its top two per family on port 443 at 2000 KB/s or more, which with
  // these separated speeds are also the truly fastest.
  bool hasSpeed = false;
  std::vector<std::string> v4, v6;
  for (const auto& r : run.csv("run1.csv", &hasSpeed)) {
    if (r.port != 443 || r.speedMBs * 1024 < 2000) continue;
    auto& family = r.ip.find(':') == std::string::npos ? v4 : v6;
    if (family.size() < 2) family.push_back(r.ip);
  }
  ASSERT_TRUE(hasSpeed);
  EXPECT_EQ(v4, (std::vector<std::string>{"198.19.30.1", "198.19.30.2"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:2::30:1", "2001:2::30:2"}));

  const std::string name = "best.cdn.lab.test";
  EXPECT_TRUE(records(run.file("records0.txt")).empty());
  EXPECT_TRUE(has(run.file("run1.txt"), "DNS记录已更新: " + name + " A " + v4[0] + " " + v4[1] + ", AAAA " + v6[0] +
                                            " " + v6[1] + " (TTL 60)\n"))
      << run.file("run1.txt");
  const std::set<std::string> published = {"A " + v4[0] + " 60", "A " + v4[1] + " 60", "AAAA " + v6[0] + " 60",
                                           "AAAA " + v6[1] + " 60"};
  EXPECT_EQ(records(run.file("records1.txt")), published);

  // The same edges again: nothing is sent, the serial stays.
  EXPECT_TRUE(has(run.file("run2.txt"), "DNS记录无需更新: " + name)) << run.file("run2.txt");
  EXPECT_EQ(records(run.file("records2.txt")), published);
  EXPECT_EQ(run.file("serial2.txt"), run.file("serial1.txt"));
  EXPECT_NE(trimmed(run.file("serial1.txt")), "");

  // A run from a list with another TTL, to the server's IPv6 address.
  EXPECT_TRUE(has(run.file("run3.txt"), "DNS记录已更新: " + name + " A " + v4[0] + " " + v4[1] + ", AAAA " + v6[0] +
                                            " " + v6[1] + " (TTL 120)\n"))
      << run.file("run3.txt");
  const auto withNewTtl = records(run.file("records3.txt"));
  EXPECT_EQ(withNewTtl.size(), 4u);
  for (const auto& r : withNewTtl) EXPECT_EQ(r.substr(r.size() - 4), " 120") << r;
  EXPECT_NE(run.file("serial3.txt"), run.file("serial2.txt"));

  // A wrong secret and an unknown key name: one line each, nothing changed, the run goes on.
  EXPECT_TRUE(has(run.file("run4.txt"), "DNS发布失败: 服务器认为请求的签名无效 (BADSIG)")) << run.file("run4.txt");
  EXPECT_TRUE(has(run.file("run4.txt"), "订阅IP已更新")) << run.file("run4.txt");
  EXPECT_TRUE(has(run.file("run5.txt"), "DNS发布失败: 服务器不认识此密钥 (BADKEY)")) << run.file("run5.txt");
  EXPECT_EQ(records(run.file("records4.txt")), withNewTtl);
  EXPECT_EQ(run.file("serial4.txt"), run.file("serial3.txt"));

  // A server whose packets are all dropped costs its one exchange limit; the subscription still runs.
  EXPECT_TRUE(has(run.file("run6.txt"), "DNS发布失败: DNS服务器 198.19.0.251:53 在 5 秒内没有应答\n"))
      << run.file("run6.txt");
  EXPECT_TRUE(has(run.file("run6.txt"), "订阅IP已更新")) << run.file("run6.txt");
  const long extra = std::stol(run.file("run6.ms")) - std::stol(run.file("run4.ms"));
  EXPECT_GE(extra, 4000) << "the silent server's run took " << extra << " ms more than the refused one";
  EXPECT_LE(extra, 6500) << "the silent server's run took " << extra << " ms more than the refused one";
  EXPECT_EQ(records(run.file("records6.txt")), withNewTtl);

  // The secret stays out of everything the tool printed.
  EXPECT_EQ(trimmed(run.file("secret.length")), "44");
  EXPECT_EQ(run.file("leaked.txt"), "");
}

}  // namespace
}  // namespace quarlo::e2e
