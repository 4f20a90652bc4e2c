#include "model/var.hpp"

#include <ostream>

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
  flags.addBool("explain", &o.explain, false,
                "说明每个IP的结果: 在结果文件旁写入同名 .json 文件,测速前检查测速文件地址,结束时统计丢弃原因");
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
    case net::FlagSet::Outcome::Ok: return o;
    case net::FlagSet::Outcome::Help: return Unexpected<int>{0};
    case net::FlagSet::Outcome::Error: return Unexpected<int>{2};
  }
  return Unexpected<int>{2};
}

}  // namespace quarlo::model
