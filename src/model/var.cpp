#include "model/var.hpp"

#include <limits>
#include <ostream>

#include "net/dns_client.hpp"
#include "net/flags.hpp"
#include "net/url.hpp"

namespace quarlo::model {

Expected<Options, int> parseOptions(const std::string& program, const std::vector<std::string>& args,
                                    std::ostream& err) {
  Options o;
  net::FlagSet flags(program);
  flags.addInt("max", &o.max, 50, "并发请求最大协程数");
  flags.addInt("speedtest", &o.speedtest, 5, "下载测速协程数量,设为0禁用测速");
  flags.addString("url", &o.url, "default", "测速文件地址");
  flags.addString("tcpurl", &o.tcpurl, "default", "TCP请求地址");
  flags.addBool("gui", &o.gui, true, "是否启用交互式输入界面 ps:如果要自动执行必须将该值设为false");
  flags.addInt("asn", &o.asn, 0, "ASN (default 0)");
  flags.addInt("port", &o.port, 0, "Port (default 0)");
  flags.addString("iata", &o.iata, "0", "IATA (default 0)");
  flags.addBool("ws", &o.ws, false,
                "是否启用WebSocket测试 该项有助于判断IP是否可用在存在阻断的地区不建议打开 (default false)");
  flags.addBool("sub", &o.sub, false, "是否启用远程订阅(默认:false 打开请使用 -sub=true)");
  flags.addInt("sub-limit", &o.subLimit, 0, "订阅IP最低速度 KB/s");
  flags.addBool("gost", &o.gost, false, "是否启用Gost (default false)");
  flags.addString("gost_api", &o.gostApi, "http://127.0.0.1:18080", "gost api路径");
  flags.addString("tlsport", &o.tlsport, "3000", "GostTLSPort");
  flags.addString("notlsport", &o.notlsport, "3001", "GostNoTLSPort");
  flags.addString("i", &o.iface, "", "指定测速使用的网卡 输入网卡名称");
  flags.addString("f", &o.list, "", "测试此列表文件中的地址和网段,无需API服务器 (- 为标准输入)");
  flags.addInt("sample", &o.sample, kDefaultSample, "列表中的网段每个IPv4 /24 和 IPv6 /48 抽取的地址数");
  flags.addString("dns", &o.dns, "",
                  "把最快的地址以动态更新(RFC 2136)写入此权威DNS服务器上的记录,格式 HOST[:PORT],IPv6 写作 "
                  "[地址]:端口,端口默认 53 (不设则不发布到DNS)");
  flags.addString("dns-name", &o.dnsName, "", "写入A和AAAA记录的域名 (使用 -dns 时必填)");
  flags.addString("dns-zone", &o.dnsZone, "", "该域名所在的区域 (默认向服务器查询其SOA)");
  flags.addString("dns-key", &o.dnsKey, "",
                  "TSIG密钥文件,BIND的key格式或Knot keymgr -t的输出,支持hmac-sha256和hmac-sha512等 (使用 -dns 时必填)");
  flags.addInt("dns-port", &o.dnsPort, 0,
               "该域名使用的端口,只有此端口上的结果写入记录 (默认: -port 不为0时取 -port,否则 443)");
  flags.addInt("dns-top", &o.dnsTop, kDefaultDnsTop, "A和AAAA记录各最多写入的地址数");
  flags.addInt("dns-ttl", &o.dnsTtl, kDefaultDnsTtl, "写入记录的TTL(秒)");
  flags.checkString("dns", [](std::string_view v) -> Status {
    if (auto server = net::dns::parseServer(v); !server) return server.failure();
    return {};
  });
  const auto domainName = [](std::string_view v) -> Status {
    if (!net::dns::isUpdatableName(v)) return fail("not a domain name (letters, digits, '-' and '_' in labels)");
    return {};
  };
  flags.checkString("dns-name", domainName);
  flags.checkString("dns-zone", domainName);
  flags.checkString("dns-key", [](std::string_view v) -> Status {
    if (v.empty()) return fail("empty file name");
    return {};
  });
  flags.checkInt("dns-port", [](std::int64_t v) -> Status {
    if (v < 0 || v > 65535) return fail("must be from 0 to 65535 (0: the -port value, or 443)");
    return {};
  });
  flags.checkInt("dns-top", [](std::int64_t v) -> Status {
    if (v < 1 || v > kMaxDnsTop) return fail("must be from 1 to " + std::to_string(kMaxDnsTop));
    return {};
  });
  flags.checkInt("dns-ttl", [](std::int64_t v) -> Status {
    if (v < 0 || v > kMaxDnsTtl) return fail("must be from 0 to " + std::to_string(kMaxDnsTtl));
    return {};
  });
  flags.addBool("explain", &o.explain, false,
                "说明每个IP的结果: 在结果文件旁写入同名 .json 文件,测速前检查测速文件地址,结束时统计丢弃原因");
  flags.addInt("pings", &o.pings, 1, "每个IP测量TCP延迟的次数,分散在检测过程中,延迟取成功次数的中位数");
  flags.addInt("max-loss", &o.maxLoss, 100, "丢包率上限(%): 测量延迟时超过此比例的连接失败的IP将被丢弃,100 即不限");
  flags.addString("budget", &o.budget, "",
                  "本次运行下载流量上限,如 500M、2G (K、M、G 按1024计),达到后停止测速,未测速的IP速度为0 (默认不限)");
  flags.checkInt("pings", [](std::int64_t v) -> Status {
    if (v < 1 || v > kMaxPings) return fail("must be from 1 to " + std::to_string(kMaxPings));
    return {};
  });
  flags.checkInt("max-loss", [](std::int64_t v) -> Status {
    if (v < 0 || v > 100) return fail("must be from 0 to 100 (a percentage)");
    return {};
  });
  flags.checkString("budget", [](std::string_view v) -> Status {
    if (auto bytes = parseByteSize(v); !bytes) return bytes.failure();
    return {};
  });
  flags.addString("watch", &o.watch, "",
                  "持续监视: 首次测速发布后每隔此时间(如 30s、10m、1h)检查已发布的IP,变差时重新测速并在明显更好时更换 "
                  "(需 -gui=false 或 -f)");
  flags.addInt("watch-top", &o.watchTop, kDefaultWatchTop, "监视时每种发布方式每个地址族保留并检查的IP数");
  flags.addString("watch-sample", &o.watchSample, "2s", "监视检查时每个IP的下载测速时长 (-speedtest 0 时不测速)");
  flags.addInt("watch-drop", &o.watchDrop, 50, "检查速度低于基准的此百分比(%)时重新完整测速");
  flags.addInt("watch-margin", &o.watchMargin, 20, "新的IP组须比当前的好出此百分比(%)才会更换,避免来回切换");
  flags.addString("watch-full", &o.watchFull, "6h", "监视时无论检查结果如何,每隔此时间完整测速一次");
  flags.addString("notify", &o.notify, "", "监视中每次更换IP时向此URL以POST发送一份JSON通知");
  const auto duration = [](std::string_view v) -> Status {
    if (auto seconds = parseDuration(v); !seconds) return seconds.failure();
    return {};
  };
  flags.checkString("watch", duration);
  flags.checkString("watch-full", duration);
  flags.checkString("watch-sample", [](std::string_view v) -> Status {
    auto seconds = parseDuration(v);
    if (!seconds) return seconds.failure();
    if (*seconds > kMaxWatchSample) return fail("must be at most " + std::to_string(kMaxWatchSample) + "s");
    return {};
  });
  flags.checkInt("watch-top", [](std::int64_t v) -> Status {
    if (v < 1 || v > kMaxWatchTop) return fail("must be from 1 to " + std::to_string(kMaxWatchTop));
    return {};
  });
  const auto percentage = [](std::int64_t v) -> Status {
    if (v < 0 || v > 100) return fail("must be from 0 to 100 (a percentage)");
    return {};
  };
  flags.checkInt("watch-drop", percentage);
  flags.checkInt("watch-margin", [](std::int64_t v) -> Status {
    if (v < 0 || v > 1000) return fail("must be from 0 to 1000 (a percentage)");
    return {};
  });
  flags.checkString("notify", [](std::string_view v) -> Status {
    auto url = net::parseUrl(v);
    if (!url) return url.failure();
    if (url->scheme != "http" && url->scheme != "https") return fail("not an http:// or https:// URL");
    return {};
  });
  // The slot pool needs at least one slot, or no probe could ever start.
  flags.checkInt("max", [](std::int64_t v) -> Status {
    if (v < 1) return fail("must be at least 1 (the number of concurrent probes)");
    return {};
  });
  flags.checkInt("sample", [](std::int64_t v) -> Status {
    if (v < 1 || v > kMaxSample) return fail("must be from 1 to " + std::to_string(kMaxSample));
    return {};
  });
  switch (flags.parse(args, err)) {
    case net::FlagSet::Outcome::Ok: break;
    case net::FlagSet::Outcome::Help: return Unexpected<int>{0};
    case net::FlagSet::Outcome::Error: return Unexpected<int>{2};
  }
  if (!o.budget.empty()) o.budgetBytes = *parseByteSize(o.budget);
  if (!o.watch.empty()) o.watchEvery = *parseDuration(o.watch);
  o.watchSampleSeconds = *parseDuration(o.watchSample);
  o.watchFullSeconds = *parseDuration(o.watchFull);
  // The watch runs unattended: no typed filter, and an interval that fits the full ranking's.
  if (o.watchEvery > 0 && o.gui && o.list.empty()) {
    flags.complain("-watch needs -gui=false or -f: it runs unattended", err);
    return Unexpected<int>{2};
  }
  if (o.watchEvery > 0 && o.watchFullSeconds < o.watchEvery) {
    flags.complain("-watch-full " + o.watchFull + " is shorter than -watch " + o.watch, err);
    return Unexpected<int>{2};
  }
  if (o.watchEvery == 0 && !o.notify.empty()) {
    flags.complain("-notify needs -watch: only the watch changes what is published", err);
    return Unexpected<int>{2};
  }
  // Publishing to DNS needs all three, and the name must lie in the zone it is given.
  if (!o.dns.empty() && (o.dnsName.empty() || o.dnsKey.empty())) {
    flags.complain("-dns needs -dns-name and -dns-key", err);
    return Unexpected<int>{2};
  }
  if (!o.dnsZone.empty() && !o.dnsName.empty() && !net::dns::inZone(o.dnsName, o.dnsZone)) {
    flags.complain("-dns-name " + o.dnsName + " is not in -dns-zone " + o.dnsZone, err);
    return Unexpected<int>{2};
  }
  return o;
}

Expected<std::uint64_t> parseByteSize(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = 1ull << 10; break;
      case 'M': unit = 1ull << 20; break;
      case 'G': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("not a size: digits, then optionally K, M or G");
  std::uint64_t count = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (kMax - digit) / 10) return fail("too large");
    count = count * 10 + digit;
  }
  if (count == 0) return fail("must be at least one byte");
  if (count > kMax / unit) return fail("too large");
  return count * unit;
}

Expected<std::int64_t> parseDuration(std::string_view text) {
  constexpr std::int64_t kYear = 366LL * 24 * 3600;
  if (text.empty()) return fail("not a duration: a count and a unit, s, m, h or d (30s, 10m, 1h)");
  std::int64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    std::int64_t count = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      count = count * 10 + (text[digits] - '0');
      if (count > kYear) return fail("too long: at most a year");
      ++digits;
    }
    if (digits == 0 || digits == text.size())
      return fail("not a duration: a count and a unit, s, m, h or d (30s, 10m, 1h)");
    std::int64_t unit = 0;
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return fail("not a duration: a count and a unit, s, m, h or d (30s, 10m, 1h)");
    }
    total += count * unit;
    if (total > kYear) return fail("too long: at most a year");
    text.remove_prefix(digits + 1);
  }
  if (total < 1) return fail("must be at least 1s");
  return total;
}

std::int64_t dnsRecordPort(const Options& o) {
  if (o.dnsPort != 0) return o.dnsPort;
  return o.port != 0 ? o.port : 443;
}

}  // namespace quarlo::model
