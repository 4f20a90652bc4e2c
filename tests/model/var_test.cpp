#include <gtest/gtest.h>

#include <sstream>

#include "model/var.hpp"

using quarlo::model::Options;
using quarlo::model::parseOptions;

namespace {

// The parse's outcome: status -1 when the program goes on with the options, else the exit status.
struct Parsed {
  int status;
  Options options;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  std::ostringstream err;
  auto parsed = parseOptions("quarlo", args, err);
  p.status = parsed ? -1 : parsed.error();
  if (parsed) p.options = *parsed;
  p.err = err.str();
  return p;
}

TEST(Options, DefaultsWithNoArguments) {
  auto p = parse({});
  EXPECT_EQ(p.status, -1);
  EXPECT_EQ(p.err, "");
  const Options& o = p.options;
  EXPECT_EQ(o.max, 50);
  EXPECT_EQ(o.speedtest, 5);
  EXPECT_EQ(o.url, "default");
  EXPECT_EQ(o.tcpurl, "default");
  EXPECT_TRUE(o.gui);
  EXPECT_EQ(o.asn, 0);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.iata, "0");
  EXPECT_FALSE(o.ws);
  EXPECT_FALSE(o.sub);
  EXPECT_EQ(o.subLimit, 0);
  EXPECT_FALSE(o.gost);
  EXPECT_EQ(o.gostApi, "http://127.0.0.1:18080");
  EXPECT_EQ(o.tlsport, "3000");
  EXPECT_EQ(o.notlsport, "3001");
  EXPECT_EQ(o.iface, "");
  EXPECT_EQ(o.list, "");
  EXPECT_EQ(o.sample, quarlo::model::kDefaultSample);
}

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t max;
    bool gui;
    bool ws;
    std::string iata;
  };
  const Case cases[] = {
      {{"-max", "10"}, 10, true, false, "0"},
      {{"-max=10"}, 10, true, false, "0"},
      {{"--max=10"}, 10, true, false, "0"},
      {{"--max", "10"}, 10, true, false, "0"},
      {{"-max", "0x10"}, 16, true, false, "0"},
      {{"-max", "010"}, 8, true, false, "0"},
      {{"-max", "+7"}, 7, true, false, "0"},
      {{"-max", "9223372036854775807"}, INT64_MAX, true, false, "0"},
      {{"-gui=false"}, 50, false, false, "0"},
      {{"-gui=0"}, 50, false, false, "0"},
      {{"-ws"}, 50, true, true, "0"},
      {{"-ws=true", "-gui=F"}, 50, false, true, "0"},
      // A boolean takes a value only when joined: "false" is the first non-option and ends parsing.
      {{"-gui", "false", "-max", "3"}, 50, true, false, "0"},
      {{"-iata", "HKG", "rest", "-max", "3"}, 50, true, false, "HKG"},
      {{"-iata", "-max"}, 50, true, false, "-max"},
      {{"--", "-max", "3"}, 50, true, false, "0"},
      {{"-", "-max", "3"}, 50, true, false, "0"},
      {{"-iata="}, 50, true, false, ""},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.max, c.max);
    EXPECT_EQ(p.options.gui, c.gui);
    EXPECT_EQ(p.options.ws, c.ws);
    EXPECT_EQ(p.options.iata, c.iata);
  }
}

TEST(Options, AllValueOptionsAreSet) {
  auto p = parse({"-speedtest", "0",           "-url",       "a.test/x",  "-tcpurl",
                  "b.test",     "-asn=-64500", "-port",      "443",       "-sub",
                  "-sub-limit", "2048",        "-gost",      "-gost_api", "http://127.0.0.1:1",
                  "-tlsport",   "8443",        "-notlsport", "80",        "-i",
                  "eth0",       "-f",          "edges.txt",  "-sample",   "65536"});
  ASSERT_EQ(p.status, -1);
  EXPECT_EQ(p.options.speedtest, 0);
  EXPECT_EQ(p.options.url, "a.test/x");
  EXPECT_EQ(p.options.tcpurl, "b.test");
  EXPECT_EQ(p.options.asn, -64500);
  EXPECT_EQ(p.options.port, 443);
  EXPECT_TRUE(p.options.sub);
  EXPECT_EQ(p.options.subLimit, 2048);
  EXPECT_TRUE(p.options.gost);
  EXPECT_EQ(p.options.gostApi, "http://127.0.0.1:1");
  EXPECT_EQ(p.options.tlsport, "8443");
  EXPECT_EQ(p.options.notlsport, "80");
  EXPECT_EQ(p.options.iface, "eth0");
  EXPECT_EQ(p.options.list, "edges.txt");
  EXPECT_EQ(p.options.sample, 65536);
}

TEST(Options, ErrorsComplainThenListUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-max"}, "flag needs an argument: -max"},
      {{"-asn", "abc"}, "invalid value \"abc\" for flag -asn: parse error"},
      {{"-asn", "1.5"}, "invalid value \"1.5\" for flag -asn: parse error"},
      {{"-asn", ""}, "invalid value \"\" for flag -asn: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-gui=maybe"}, "invalid boolean value \"maybe\" for -gui: parse error"},
      {{"---max", "1"}, "bad flag syntax: ---max"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-max", "0"}, "invalid value \"0\" for flag -max: must be at least 1 (the number of concurrent probes)"},
      {{"-max=-5"}, "invalid value \"-5\" for flag -max: must be at least 1 (the number of concurrent probes)"},
      {{"-max", "5", "-bogus\t"}, "flag provided but not defined: -bogus\t"},
      {{"-sample", "0"}, "invalid value \"0\" for flag -sample: must be from 1 to 65536"},
      {{"-sample=65537"}, "invalid value \"65537\" for flag -sample: must be from 1 to 65536"},
      {{"-f"}, "flag needs an argument: -f"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err.substr(0, c.complaint.size() + 1), c.complaint + "\n");
    EXPECT_NE(p.err.find("Usage of quarlo:\n"), std::string::npos);
  }
}

TEST(Options, HelpListsEveryOptionAndExitsZero) {
  for (std::string flag : {"-h", "-help", "--help"}) {
    auto p = parse({flag});
    EXPECT_EQ(p.status, 0) << flag;
    EXPECT_EQ(p.err.rfind("Usage of quarlo:\n", 0), 0u);
  }
  const std::string usage = parse({"-h"}).err;
  // Sorted by name, typed, defaults shown unless they are the zero value.
  const char* expected[] = {
      "  -asn int\n    \tASN (default 0)\n",
      "  -f string\n    \t测试此列表文件中的地址和网段,无需API服务器 (- 为标准输入)\n",
      "  -gost\n    \t是否启用Gost (default false)\n",
      "  -gost_api string\n    \tgost api路径 (default \"http://127.0.0.1:18080\")\n",
      "  -gui\n    \t是否启用交互式输入界面 ps:如果要自动执行必须将该值设为false (default true)\n",
      "  -i string\n    \t指定测速使用的网卡 输入网卡名称\n",
      "  -iata string\n    \tIATA (default 0) (default \"0\")\n",
      "  -max int\n    \t并发请求最大协程数 (default 50)\n",
      "  -sample int\n    \t列表中的网段每个IPv4 /24 和 IPv6 /48 抽取的地址数 (default 1)\n",
      "  -sub-limit int\n    \t订阅IP最低速度 KB/s\n",
      "  -ws\n    \t是否启用WebSocket测试 该项有助于判断IP是否可用在存在阻断的地区不建议打开 (default false)\n",
  };
  std::size_t last = 0;
  for (const char* line : expected) {
    const auto at = usage.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(at, last) << line;
    last = at;
  }
  std::size_t count = 0;
  for (std::size_t at = 0; (at = usage.find("\n  -", at)) != std::string::npos; ++at) ++count;
  // The sixteen, -f and -sample of a run from a list, seven for publishing to DNS, -explain, -pings,
  // -max-loss and -budget.
  EXPECT_EQ(count, 29u);
}

TEST(Options, SamplesLossAndBudget) {
  const auto defaults = parse({});
  EXPECT_EQ(defaults.options.pings, 1);
  EXPECT_EQ(defaults.options.maxLoss, 100);
  EXPECT_EQ(defaults.options.budgetBytes, 0u);

  const auto set = parse({"-pings", "4", "-max-loss", "0", "-budget", "500M"});
  ASSERT_EQ(set.status, -1) << set.err;
  EXPECT_EQ(set.options.pings, 4);
  EXPECT_EQ(set.options.maxLoss, 0);
  EXPECT_EQ(set.options.budgetBytes, 500ull << 20);

  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-pings", "0"}, "invalid value \"0\" for flag -pings: must be from 1 to 100"},
      {{"-pings", "101"}, "invalid value \"101\" for flag -pings: must be from 1 to 100"},
      {{"-max-loss", "150"}, "invalid value \"150\" for flag -max-loss: must be from 0 to 100"},
      {{"-max-loss", "-1"}, "invalid value \"-1\" for flag -max-loss: must be from 0 to 100"},
      {{"-budget", "5X"}, "invalid value \"5X\" for flag -budget: not a size"},
      {{"-budget", ""}, "invalid value \"\" for flag -budget: not a size"},
      {{"-budget", "0"}, "invalid value \"0\" for flag -budget: must be at least one byte"},
      {{"-budget", "17179869184G"}, "invalid value \"17179869184G\" for flag -budget: too large"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, c.complaint.size()), c.complaint);
  }
}

TEST(Options, ByteSizes) {
  struct Case {
    std::string text;
    std::uint64_t bytes;  // 0: refused
  };
  const Case cases[] = {
      {"1", 1},
      {"1K", 1024},
      {"500M", 500ull << 20},
      {"2G", 2ull << 30},
      {"17179869183G", 17179869183ull << 30},  // the largest count of G that fits
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"2g", 0},  // the units are capitals, as the help text writes them
      {"M", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1.5G", 0},
      {"1KB", 0},
  };
  for (const auto& c : cases) {
    const auto bytes = quarlo::model::parseByteSize(c.text);
    if (c.bytes == 0) EXPECT_FALSE(bytes) << c.text;
    else EXPECT_EQ(bytes.value_or(0), c.bytes) << c.text;
  }
}

TEST(Options, PublishingToDns) {
  const auto p = parse({});
  EXPECT_EQ(p.options.dns, "");
  EXPECT_EQ(p.options.dnsTop, 2);
  EXPECT_EQ(p.options.dnsTtl, 60);
  EXPECT_EQ(quarlo::model::dnsRecordPort(p.options), 443);

  const auto full = parse({"-dns", "[2001:2::53]:5353", "-dns-name", "edge.lab.test.", "-dns-zone", "LAB.test",
                           "-dns-key", "k.conf", "-dns-top", "4", "-dns-ttl", "0", "-port", "8443"});
  ASSERT_EQ(full.status, -1) << full.err;
  EXPECT_EQ(full.options.dns, "[2001:2::53]:5353");
  EXPECT_EQ(full.options.dnsTop, 4);
  EXPECT_EQ(full.options.dnsTtl, 0);
  EXPECT_EQ(quarlo::model::dnsRecordPort(full.options), 8443);
  EXPECT_EQ(quarlo::model::dnsRecordPort(parse({"-port", "8443", "-dns-port", "2053"}).options), 2053);

  for (const char* server : {"ns.lab.test", "198.19.0.53", "198.19.0.53:5353", "2001:2::53", "[2001:2::53]"})
    EXPECT_EQ(parse({"-dns", server, "-dns-name", "a.test", "-dns-key", "k"}).status, -1) << server;

  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-dns", "ns.lab.test"}, "-dns needs -dns-name and -dns-key"},
      {{"-dns", "ns.lab.test", "-dns-name", "a.test"}, "-dns needs -dns-name and -dns-key"},
      {{"-dns", "ns.lab.test", "-dns-key", "k"}, "-dns needs -dns-name and -dns-key"},
      {{"-dns", ""}, "invalid value \"\" for flag -dns: no host"},
      {{"-dns", "ns.lab.test:0"},
       "invalid value \"ns.lab.test:0\" for flag -dns: the port must be a number from 1 to 65535"},
      {{"-dns", "ns.lab.test:99999"},
       "invalid value \"ns.lab.test:99999\" for flag -dns: the port must be a number from 1 to 65535"},
      {{"-dns", "ns.lab.test:"}, "invalid value \"ns.lab.test:\" for flag -dns: empty port"},
      {{"-dns", "[198.19.0.53]:53"}, "invalid value \"[198.19.0.53]:53\" for flag -dns: not an IPv6 address in [ ]"},
      {{"-dns", "[2001:2::53"}, "invalid value \"[2001:2::53\" for flag -dns: missing ] after the IPv6 address"},
      {{"-dns", "2001:2::53:x"},
       "invalid value \"2001:2::53:x\" for flag -dns: not an IPv6 address (write an address with a port as "
       "[ADDR]:PORT)"},
      {{"-dns", "ns lab"}, "invalid value \"ns lab\" for flag -dns: not a host name or an address"},
      {{"-dns-name", "a..test"}, "invalid value \"a..test\" for flag -dns-name: not a domain name"},
      {{"-dns-name", "*.lab.test"}, "invalid value \"*.lab.test\" for flag -dns-name: not a domain name"},
      {{"-dns-zone", std::string(64, 'a') + ".test"},
       "invalid value \"" + std::string(64, 'a') + ".test\" for flag -dns-zone: not a domain name"},
      {{"-dns-key", ""}, "invalid value \"\" for flag -dns-key: empty file name"},
      {{"-dns-port", "65536"}, "invalid value \"65536\" for flag -dns-port: must be from 0 to 65535"},
      {{"-dns-top", "0"}, "invalid value \"0\" for flag -dns-top: must be from 1 to 64"},
      {{"-dns-top", "65"}, "invalid value \"65\" for flag -dns-top: must be from 1 to 64"},
      {{"-dns-ttl", "-1"}, "invalid value \"-1\" for flag -dns-ttl: must be from 0 to 2147483647"},
      {{"-dns-ttl", "2147483648"}, "invalid value \"2147483648\" for flag -dns-ttl: must be from 0 to 2147483647"},
      {{"-dns", "ns", "-dns-name", "edge.lab.test", "-dns-zone", "other.test", "-dns-key", "k"},
       "-dns-name edge.lab.test is not in -dns-zone other.test"},
      {{"-dns", "ns", "-dns-name", "edge.xlab.test", "-dns-zone", "lab.test", "-dns-key", "k"},
       "-dns-name edge.xlab.test is not in -dns-zone lab.test"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, c.complaint.size()), c.complaint);
    EXPECT_NE(r.err.find("Usage of quarlo:\n"), std::string::npos);
  }
}

}  // namespace
