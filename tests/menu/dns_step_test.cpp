// Publishing to DNS: the choice of addresses, and whole runs of the step against a small
// authoritative peer on loopback that verifies our TSIG, keeps its records and can answer with
// every error an update can meet.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "console.hpp"
#include "dns_peer.hpp"
#include "dns_wire.hpp"
#include "menu/dns_step.hpp"
#include "net/dns.hpp"
#include "net/tsig.hpp"
#include "run.hpp"

using namespace quarlo;
using namespace quarlo::menu;
namespace dns = quarlo::net::dns;
namespace w = quarlo::test::wire;
using quarlo::test::CapturedConsole;
using quarlo::test::DnsPeer;
using quarlo::test::runAwaitable;

namespace {

constexpr std::string_view kSecret = "c2VjcmV0LW9mLXRoZS1sYWItdXBkYXRlLWtleS0xMjM=";
constexpr std::string_view kOtherSecret = "b3RoZXItc2VjcmV0LW9mLWFub3RoZXIta2V5LTk4NzY=";

model::Result result(std::string ip, std::int64_t port, double speed, std::int64_t tcpMs = 10) {
  model::Result r;
  r.Ip = std::move(ip);
  r.Port = port;
  r.TLS = true;
  r.TcpDuration = tcpMs * 1'000'000;
  r.DownloadSpeed = speed;
  return r;
}

dns::TsigKey key(std::string_view secret) {
  auto k = dns::parseTsigKey("key \"update-key\" { algorithm hmac-sha256; secret \"" + std::string(secret) + "\"; };");
  EXPECT_TRUE(k.has_value());
  return k.value_or(dns::TsigKey{});
}

std::string ipv4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// What the server answers an update with, instead of applying it.
struct Fault {
  std::uint16_t rcode = 0;
  std::uint16_t tsigError = 0;
  bool unsignedReply = false;
  std::string_view signWith = kSecret;
  std::int64_t serverClockAhead = 0;  // BADTIME: how far the server's clock is from the request's
};

// The zone lab.test. with one name, edge.lab.test., whose records the step may replace.
class Zone {
 public:
  explicit Zone(std::optional<Fault> updateFault = std::nullopt) : fault_(updateFault) {}

  std::optional<std::string> operator()(const std::string& wire) {
    std::lock_guard lock(mutex_);
    auto m = dns::decodeMessage(wire);
    if (!m || m->questions.size() != 1) return std::nullopt;
    auto tsig = dns::findTsig(*m);
    if (!tsig || *tsig == nullptr) return std::nullopt;
    const dns::Record& t = **tsig;
    const std::uint16_t opcode = (m->flags >> 11) & 0xF;
    const dns::Question& q = m->questions[0];
    if (!dns::verifyTsig(wire, t, key(kSecret))) return reply(*m, t, dns::kRcodeNotAuth, "", dns::kTsigBadSig, true);
    if (opcode == 5) {
      ++updates;
      if (fault_) {
        const std::string other =
            fault_->tsigError == dns::kTsigBadTime
                ? w::u16(0) + w::u32(static_cast<std::uint32_t>(static_cast<std::int64_t>(t.tsig.timeSigned) +
                                                                fault_->serverClockAhead))
                : "";
        return reply(*m, t, fault_->rcode, "", fault_->tsigError, fault_->unsignedReply, fault_->signWith, other);
      }
      for (const auto& u : m->authorities) {  // the update section
        if (u.cls == dns::kClassANY) records.erase(u.type);
        else records[u.type].insert({u.rdata, u.ttl});
      }
      ++serial;
      return reply(*m, t, 0, "");
    }
    if (q.type == dns::kTypeSOA) {
      const std::string soa = w::record(w::name("lab.test"), dns::kTypeSOA,
                                        w::name("ns.lab.test") + w::name("hostmaster.lab.test") + w::u32(serial) +
                                            w::u32(3600) + w::u32(600) + w::u32(86400) + w::u32(60));
      return q.name == "lab.test." ? reply(*m, t, 0, soa, 0, false, kSecret, "", 1, 0)
                                   : reply(*m, t, 0, soa, 0, false, kSecret, "", 0, 1);
    }
    std::string answers;
    std::uint16_t count = 0;
    if (const auto held = records.find(q.type); q.name == "edge.lab.test." && held != records.end())
      for (const auto& [rdata, ttl] : held->second) {
        answers += w::record(w::name("edge.lab.test"), q.type, rdata, dns::kClassIN, ttl);
        ++count;
      }
    return reply(*m, t, 0, answers, 0, false, kSecret, "", count, 0);
  }

  std::map<std::uint16_t, std::set<std::pair<std::string, std::uint32_t>>> records;
  std::uint32_t serial = 1;
  int updates = 0;

 private:
  std::string reply(const dns::Message& m, const dns::Record& t, std::uint16_t rcode, const std::string& records,
                    std::uint16_t tsigError = 0, bool unsignedReply = false, std::string_view signWith = kSecret,
                    const std::string& other = "", std::uint16_t answers = 0, std::uint16_t authorities = 0) {
    const std::uint16_t flags = static_cast<std::uint16_t>(0x8400 | (m.flags & 0x7800) | rcode);
    const auto& q = m.questions[0];
    std::string bare =
        w::header(m.id, flags, 1, answers, authorities) + w::question(w::name(q.name), q.type, q.cls) + records;
    if (unsignedReply) {
      // The TSIG record of an unsigned error: no MAC, the error code.
      std::string rdata = w::name("hmac-sha256") + w::u16(0) + w::u32(static_cast<std::uint32_t>(t.tsig.timeSigned)) +
                          w::u16(300) + w::u16(0) + w::u16(m.id) + w::u16(tsigError) + w::u16(0);
      bare[11] = 1;
      return bare + w::record(w::name("update-key"), dns::kTypeTSIG, rdata, dns::kClassANY, 0);
    }
    // Signed at the request's time: our clock and the step's are the same one.
    auto signedReply = dns::signMessage(bare, key(signWith), t.tsig.timeSigned, t.tsig.mac, tsigError, other);
    return signedReply ? signedReply->wire : std::string();
  }

  std::optional<Fault> fault_;
  std::mutex mutex_;
};

struct KeyFileOnDisk {
  KeyFileOnDisk(std::string_view text = {}, mode_t mode = 0600) {
    std::filesystem::create_directories(dir);
    std::ofstream(path) << (text.empty() ? "key:\n  - id: update-key\n    algorithm: hmac-sha256\n    secret: " +
                                               std::string(kSecret) + "\n"
                                         : std::string(text));
    ::chmod(path.c_str(), mode);
  }
  ~KeyFileOnDisk() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarlo-dns-step-" + std::to_string(::getpid()));
  std::string path = (dir / "update.key").string();
};

model::Options options(std::uint16_t port, const std::string& keyPath) {
  model::Options o;
  o.dns = "127.0.0.1:" + std::to_string(port);
  o.dnsName = "edge.lab.test";
  o.dnsKey = keyPath;
  return o;
}

std::string publish(const std::vector<model::Result>& results, const model::Options& o) {
  CapturedConsole out;
  runAwaitable(publishToDns(results, o, out.console));
  const std::string text = out.take();
  EXPECT_EQ(text.find(std::string(kSecret).substr(0, 16)), std::string::npos) << text;
  return text;
}

const std::vector<model::Result> kRanked = {
    result("198.19.1.3", 443, 9000), result("2001:2::3", 443, 8000),  result("198.19.1.1", 8443, 7000),
    result("198.19.1.2", 443, 6000), result("198.19.1.2", 443, 5900), result("2001:2::1", 443, 1999),
    result("198.19.1.4", 443, 3000),
};

TEST(DnsChoice, TakesTheTopOnThePortPerFamilyAboveTheThresholdWhenSpeedsWereMeasured) {
  const auto measured = dnsChoice(kRanked, 443, true, 2);
  EXPECT_EQ(measured.v4, (std::vector<std::string>{"198.19.1.3", "198.19.1.2"}));
  EXPECT_EQ(measured.v6, (std::vector<std::string>{"2001:2::3"}));
  // Without a speed test every result on the port counts, in the order given (by connect time).
  const auto unmeasured = dnsChoice(kRanked, 443, false, 3);
  EXPECT_EQ(unmeasured.v4, (std::vector<std::string>{"198.19.1.3", "198.19.1.2", "198.19.1.4"}));
  EXPECT_EQ(unmeasured.v6, (std::vector<std::string>{"2001:2::3", "2001:2::1"}));
  const auto otherPort = dnsChoice(kRanked, 8443, true, 2);
  EXPECT_EQ(otherPort.v4, (std::vector<std::string>{"198.19.1.1"}));
  EXPECT_TRUE(otherPort.v6.empty());
  const auto slow = dnsChoice({result("198.19.1.9", 443, 1500)}, 443, true, 2);
  EXPECT_TRUE(slow.onPort && slow.v4.empty() && slow.v6.empty());
  EXPECT_FALSE(dnsChoice(kRanked, 80, true, 2).onPort);
}

TEST(DnsStep, PublishesOnceThenLeavesEqualRecordsAloneAndPublishesAChangedTtl) {
  Zone zone;
  DnsPeer peer(std::ref(zone));
  KeyFileOnDisk keyFile;
  auto o = options(peer.port(), keyFile.path);

  EXPECT_EQ(publish(kRanked, o), "DNS记录已更新: edge.lab.test A 198.19.1.3 198.19.1.2, AAAA 2001:2::3 (TTL 60)\n");
  EXPECT_EQ(zone.updates, 1);
  EXPECT_EQ(zone.records[dns::kTypeA],
            (std::set<std::pair<std::string, std::uint32_t>>{{ipv4("198.19.1.3"), 60}, {ipv4("198.19.1.2"), 60}}));
  EXPECT_EQ(zone.records[dns::kTypeAAAA].size(), 1u);

  EXPECT_EQ(publish(kRanked, o), "DNS记录无需更新: edge.lab.test A 198.19.1.3 198.19.1.2, AAAA 2001:2::3 (TTL 60)\n");
  EXPECT_EQ(zone.updates, 1);
  EXPECT_EQ(zone.serial, 2u);

  o.dnsTtl = 300;
  EXPECT_EQ(publish(kRanked, o), "DNS记录已更新: edge.lab.test A 198.19.1.3 198.19.1.2, AAAA 2001:2::3 (TTL 300)\n");
  EXPECT_EQ(zone.updates, 2);
  EXPECT_EQ(*zone.records[dns::kTypeA].begin(), std::make_pair(ipv4("198.19.1.2"), std::uint32_t{300}));

  // Only IPv4 qualifies now: the AAAA set stays as it is.
  o.dnsZone = "lab.test";
  EXPECT_EQ(publish({result("198.19.1.7", 443, 9000)}, o), "DNS记录已更新: edge.lab.test A 198.19.1.7 (TTL 300)\n");
  EXPECT_EQ(zone.records[dns::kTypeA].size(), 1u);
  EXPECT_EQ(zone.records[dns::kTypeAAAA].size(), 1u);
}

TEST(DnsStep, NothingQualifyingSendsNothingAndSaysWhy) {
  Zone zone;
  DnsPeer peer(std::ref(zone));
  KeyFileOnDisk keyFile;
  const auto o = options(peer.port(), keyFile.path);
  EXPECT_EQ(publish({result("198.19.1.1", 80, 9000)}, o), "DNS记录保持不变: 没有端口 443 上的结果\n");
  EXPECT_EQ(publish({result("198.19.1.1", 443, 1000)}, o),
            "DNS记录保持不变: 端口 443 上没有下载速度达到 2000 KB/s 的结果\n");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(DnsStep, EveryRefusalIsOneLineInWordsAndChangesNothing) {
  struct Case {
    Fault fault;
    std::string line;
  };
  const Case cases[] = {
      {{dns::kRcodeRefused}, "DNS发布失败: 服务器拒绝了请求 (REFUSED): 请检查区域是否允许此密钥更新该名称\n"},
      {{dns::kRcodeNotAuth}, "DNS发布失败: 服务器对该区域没有权威,或此密钥无权更新 (NOTAUTH)\n"},
      {{dns::kRcodeNotZone}, "DNS发布失败: 名称不在所给的区域中 (NOTZONE)\n"},
      {{dns::kRcodeYXDomain}, "DNS发布失败: 名称已存在 (YXDOMAIN)\n"},
      {{dns::kRcodeServFail}, "DNS发布失败: 服务器内部错误 (SERVFAIL)\n"},
      {{15}, "DNS发布失败: 服务器返回错误,应答码 15\n"},
      {{dns::kRcodeNotAuth, dns::kTsigBadSig, true},
       "DNS发布失败: 服务器认为请求的签名无效 (BADSIG): 密钥内容与服务器上的不一致\n"},
      {{dns::kRcodeNotAuth, dns::kTsigBadKey, true},
       "DNS发布失败: 服务器不认识此密钥 (BADKEY): 密钥名称或算法与服务器上的不一致\n"},
      {{dns::kRcodeNotAuth, dns::kTsigBadTime, false, kSecret, -1000},
       "DNS发布失败: 本机与服务器的时钟相差 -1000 秒,超出允许的 300 秒 (BADTIME),请校准时钟\n"},
      {{0, 0, false, kOtherSecret},
       "DNS发布失败: DNS服务器应答的签名无法验证,不予采信: the signature does not verify\n"},
      {{dns::kRcodeRefused, dns::kTsigBadSig, false, kOtherSecret},
       "DNS发布失败: DNS服务器应答的签名无法验证,不予采信: the signature does not verify\n"},
  };
  KeyFileOnDisk keyFile;
  for (const auto& c : cases) {
    Zone zone(c.fault);
    DnsPeer peer(std::ref(zone));
    EXPECT_EQ(publish(kRanked, options(peer.port(), keyFile.path)), c.line);
    EXPECT_EQ(zone.updates, 1);
    EXPECT_TRUE(zone.records.empty());
  }
}

TEST(DnsStep, AnUnsignedAnswerIsNotTaken) {
  KeyFileOnDisk keyFile;
  DnsPeer peer([](const std::string& request) -> std::optional<std::string> {
    auto m = dns::decodeMessage(request);
    const auto& q = m->questions[0];
    return w::header(m->id, 0x8400 | dns::kRcodeRefused, 1, 0) + w::question(w::name(q.name), q.type, q.cls);
  });
  EXPECT_EQ(publish(kRanked, options(peer.port(), keyFile.path)),
            "DNS发布失败: DNS服务器的应答没有签名,不予采信,应答码 5\n");
}

TEST(DnsStep, AServerThatNeverAnswersCostsOneExchangeLimit) {
  KeyFileOnDisk keyFile;
  DnsPeer peer([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  const auto started = std::chrono::steady_clock::now();
  const std::string line = publish(kRanked, options(peer.port(), keyFile.path));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(line, "DNS发布失败: DNS服务器 127.0.0.1:" + std::to_string(peer.port()) + " 在 5 秒内没有应答\n");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(DnsStep, AServerNobodyListensOnIsUnreachable) {
  KeyFileOnDisk keyFile;
  std::uint16_t port;
  {
    DnsPeer closed([](const std::string&) { return std::optional<std::string>{}; });
    port = closed.port();
  }
  const std::string line = publish(kRanked, options(port, keyFile.path));
  EXPECT_EQ(line.rfind("DNS发布失败: 无法连接DNS服务器 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << line;
  EXPECT_NE(line.find("refused"), std::string::npos) << line;
}

TEST(DnsStep, KeyFileTroubleIsOneLineAndAKeyOthersCanReadIsWarnedAbout) {
  Zone zone;
  DnsPeer peer(std::ref(zone));
  {
    KeyFileOnDisk keyFile("key \"update-key\" { algorithm hmac-sha256; secret \"" + std::string(kSecret) + "\"; };",
                          0644);
    const std::string text = publish(kRanked, options(peer.port(), keyFile.path));
    EXPECT_EQ(
        text.rfind("警告: TSIG密钥文件 " + keyFile.path + " 的权限为 0644,其他用户也能读取密钥,建议执行 chmod 600 " +
                       keyFile.path + "\nDNS记录已更新: ",
                   0),
        0u)
        << text;
  }
  {
    KeyFileOnDisk keyFile("key \"update-key\" { algorithm hmac-sha256; secret \"" + std::string(kSecret) + "\" };");
    EXPECT_EQ(publish(kRanked, options(peer.port(), keyFile.path)),
              "DNS发布失败: TSIG密钥文件格式有误: " + keyFile.path + ": line 1: expected ; after a key field\n");
  }
  const std::string missing = publish(kRanked, options(peer.port(), "/nonexistent/update.key"));
  EXPECT_EQ(missing, "DNS发布失败: 无法读取TSIG密钥文件: open /nonexistent/update.key: No such file or directory\n");
  EXPECT_EQ(zone.updates, 1);
}

}  // namespace
