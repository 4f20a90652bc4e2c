#include "model/var.hpp"

#include <limits>
#include <ostream>

#include "net/dns_client.hpp"
#include "net/flags.hpp"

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

std::int64_t dnsRecordPort(const Options& o) {
  if (o.dnsPort != 0) return o.dnsPort;
  return o.port != 0 ? o.port : 443;
}

}  // namespace quarlo::model
