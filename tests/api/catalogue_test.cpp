// The catalogue, candidate and raw-text operations against canned replies.
// Canned replies are written with designated initializers; g++ 12 warns about every member left
// to its default there, which is the point of them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <build_settings.hpp>

#include "api/api.hpp"
#include "api/exchange.hpp"
#include "api_stand_in.hpp"
#include "net/time.hpp"

using namespace quarlo;
using namespace std::chrono_literals;
using test::ApiServerTest;
using test::TestReply;

namespace {

enum class Op { ASN, Port, IATA, IP, Speed, Tcp, Locations };

const char* name(Op op) {
  switch (op) {
    case Op::ASN: return "ASNInfo";
    case Op::Port: return "PortInfo";
    case Op::IATA: return "IATAInfo";
    case Op::IP: return "IPInfo";
    case Op::Speed: return "SpeedUrl";
    case Op::Tcp: return "TcpUrl";
    case Op::Locations: return "Locations";
  }
  return "?";
}

template <class T>
std::string join(const std::vector<T>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    if constexpr (std::is_same_v<T, model::IpInfo>) out += item.IP + ":" + std::to_string(item.Port);
    else if constexpr (std::is_same_v<T, std::string>) out += item;
    else out += std::to_string(item);
  }
  return out;
}

// One call reduced to what the caller sees: the result as text, the error and the printed lines.
struct Observed {
  std::string value;
  std::optional<std::string> err;
  std::string printed;
};

class ApiCalls : public ApiServerTest {
 protected:
  template <class T>
  Observed observe(boost::asio::awaitable<Expected<T>> op) {
    auto seen = capture(std::move(op));
    Observed o;
    if constexpr (std::is_same_v<T, std::string>) o.value = seen.result.value;
    else o.value = join(seen.result.value);
    o.err = seen.result.err;
    o.printed = seen.printed;
    return o;
  }

  Observed call(Op op) {
    switch (op) {
      case Op::ASN: return observe(client().ASNInfo());
      case Op::Port: return observe(client().PortInfo());
      case Op::IATA: return observe(client().IATAInfo());
      case Op::IP: return observe(client().IPInfo("0", "0", "0"));
      case Op::Speed: return observe(client().SpeedUrl());
      case Op::Tcp: return observe(client().TcpUrl());
      case Op::Locations: return observe(client().Locations());
    }
    return {};
  }
};

constexpr const char* kJ = "解析JSON失败\n";
constexpr const char* kR = "请求失败\n";

struct ReplyCase {
  const char* what;
  Op op;
  int status;
  std::string body;
  std::string value;  // the result rendered by join(), or the raw text
  std::optional<std::string> err;
  std::string printed;
};

class CannedReplies : public ApiCalls, public testing::WithParamInterface<ReplyCase> {};

TEST_P(CannedReplies, GiveTheResultErrorAndLinesOfTheFailureTable) {
  const ReplyCase& c = GetParam();
  serve(c.status, c.body);
  Observed o = call(c.op);
  EXPECT_EQ(o.value, c.value) << c.what;
  EXPECT_EQ(o.err, c.err) << c.what;
  EXPECT_EQ(o.printed, c.printed) << c.what;
}

const std::string kHtml = "<html><body><h1>502 Bad Gateway</h1>internal error</body></html>";
const std::string kLocations =
    R"([{"iata":"FCO","lat":41.8,"lon":12.2,"cca2":"IT","region":"Europe","city":"Ferrara"}])";

INSTANTIATE_TEST_SUITE_P(
    Api, CannedReplies,
    testing::Values(
        // Catalogues: the status is never looked at, order and duplicates stay.
        ReplyCase{"asn list", Op::ASN, 200, "[13335,209242,13335]", "13335,209242,13335", std::nullopt, ""},
        ReplyCase{"asn list sent with 500", Op::ASN, 500, "[64500,64501]", "64500,64501", std::nullopt, ""},
        ReplyCase{"port list sent with 500", Op::Port, 500, "[443,2053]", "443,2053", std::nullopt, ""},
        ReplyCase{"asn null", Op::ASN, 200, "null", "", std::nullopt, ""},
        ReplyCase{"asn white space around", Op::ASN, 200, " \n[1]\r\n ", "1", std::nullopt, ""},
        ReplyCase{"asn null element is zero", Op::ASN, 200, "[1,null,3]", "1,0,3", std::nullopt, ""},
        ReplyCase{"iata codes in reply order", Op::IATA, 200, R"(["LAX","HKG","LAX"])", "LAX,HKG,LAX", std::nullopt,
                  ""},
        // Error replies, whatever the status.
        ReplyCase{"asn error reply with 200", Op::ASN, 200, R"({"err":"数据库不可用"})", "", "数据库不可用", ""},
        ReplyCase{"asn empty error text", Op::ASN, 200, R"({"err":""})", "", "", ""},
        ReplyCase{"asn error member missing", Op::ASN, 200, R"({"error":"x"})", "", "", ""},
        ReplyCase{"asn error keys ignore case", Op::ASN, 503, R"({"ERR":"busy","note":"err"})", "", "busy", ""},
        ReplyCase{"asn upper-case ERR is no error reply", Op::ASN, 200, R"({"ERR":"busy"})", "", "解析JSON失败", kJ},
        ReplyCase{"asn html page with error", Op::ASN, 502, kHtml, "", "未知错误", kJ},
        ReplyCase{"port html page with error", Op::Port, 502, kHtml, "", "未知错误", ""},
        ReplyCase{"iata html page with error", Op::IATA, 502, kHtml, "", "未知错误", kJ},
        ReplyCase{"iata code with lower-case err", Op::IATA, 200, R"(["HKG","terra"])", "", "未知错误", kJ},
        ReplyCase{"asn err member not a string", Op::ASN, 200, R"({"err":5})", "", "未知错误", kJ},
        ReplyCase{"asn error reply beside a number past a double", Op::ASN, 200, R"({"err":"busy","retry":2e9242})", "",
                  "busy", ""},
        // Payloads that do not decode.
        ReplyCase{"asn fraction", Op::ASN, 200, "[1.5]", "", "解析JSON失败", kJ},
        ReplyCase{"asn number in quotes", Op::ASN, 200, R"([1,"1"])", "", "解析JSON失败", kJ},
        ReplyCase{"asn exponent", Op::ASN, 200, "[1e3]", "", "解析JSON失败", kJ},
        ReplyCase{"asn past int64", Op::ASN, 200, "[9223372036854775808]", "", "解析JSON失败", kJ},
        ReplyCase{"asn object", Op::ASN, 200, R"({"a":1})", "", "解析JSON失败", kJ},
        ReplyCase{"asn empty body", Op::ASN, 200, "", "", "解析JSON失败", kJ},
        ReplyCase{"asn two values", Op::ASN, 200, "[1] [2]", "", "解析JSON失败", kJ},
        ReplyCase{"asn truncated", Op::ASN, 200, "[1,2", "", "解析JSON失败", kJ},
        ReplyCase{"asn deeply nested", Op::ASN, 200, std::string(100000, '[') + std::string(100000, ']'), "",
                  "解析JSON失败", kJ},
        ReplyCase{"iata not utf-8 reads as replacement characters", Op::IATA, 200, "[\"\xff\xfe\"]",
                  "\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt, ""},
        ReplyCase{"iata numbers", Op::IATA, 200, "[1]", "", "解析JSON失败", kJ},
        ReplyCase{"port fraction is silent", Op::Port, 200, "[1.5]", "", "解析JSON失败", ""},
        ReplyCase{"port empty body is silent", Op::Port, 200, "", "", "解析JSON失败", ""},
        // Candidates.
        ReplyCase{"ip empty array", Op::IP, 200, "[]", "", std::nullopt, ""},
        ReplyCase{"ip null", Op::IP, 200, "null", "", std::nullopt, ""},
        ReplyCase{"ip keys ignore case", Op::IP, 200, R"([{"IP":"192.0.2.1","PORT":443},{"Ip":"2001:db8::1"}])",
                  "192.0.2.1:443,2001:db8::1:0", std::nullopt, ""},
        ReplyCase{"ip single object", Op::IP, 200, R"({"ip":"192.0.2.1","port":443})", "", "解析JSON失败", kJ},
        ReplyCase{"ip port as string", Op::IP, 200,
                  R"([{"ip":"192.0.2.1","port":443},{"ip":"192.0.2.2","port":"443"}])", "", "解析JSON失败", kJ},
        ReplyCase{"ip CreatedAt a number", Op::IP, 200, R"([{"ip":"192.0.2.1","CreatedAt":1714560000}])", "",
                  "解析JSON失败", kJ},
        ReplyCase{"ip date without zone", Op::IP, 200, R"([{"ip":"192.0.2.1","UpdatedAt":"2024-05-01T12:00:00"}])", "",
                  "解析JSON失败", kJ},
        ReplyCase{"ip tls as string", Op::IP, 200, R"([{"ip":"192.0.2.1","tls":"true"}])", "", "解析JSON失败", kJ},
        ReplyCase{"ip unknown member past a double", Op::IP, 200,
                  R"([{"ip":"192.0.2.1","port":443,"score":1e400,"extra":{"x":[-2e9242]}}])", "192.0.2.1:443",
                  std::nullopt, ""},
        ReplyCase{"ip port past a double", Op::IP, 200, R"([{"ip":"192.0.2.1","port":1e400}])", "", "解析JSON失败", kJ},
        ReplyCase{"ip error reply", Op::IP, 200, R"({"err":"ASN不存在"})", "", "ASN不存在", ""},
        ReplyCase{"ip error reply undecodable", Op::IP, 500, "internal error", "", "未知错误", kJ},
        // Raw-text operations: body as is, status 200 required after the error test.
        ReplyCase{"speed keeps the line break", Op::Speed, 200, "speed.example.net/__down?bytes=500000000\n",
                  "speed.example.net/__down?bytes=500000000\n", std::nullopt, ""},
        ReplyCase{"speed empty body", Op::Speed, 200, "", "", std::nullopt, ""},
        ReplyCase{"speed quotes stay", Op::Speed, 200, "\"a.example/x\"", "\"a.example/x\"", std::nullopt, ""},
        ReplyCase{"speed path with err", Op::Speed, 200, "speed.example.net/terrain.bin", "", "未知错误", kJ},
        ReplyCase{"speed error reply with 200", Op::Speed, 200, R"({"err":"未配置"})", "", "未配置", ""},
        ReplyCase{"speed 201 is not 200", Op::Speed, 201, "a.example/x", "", "请求失败", ""},
        ReplyCase{"tcpurl 404 plain text", Op::Tcp, 404, "not found", "", "请求失败", ""},
        ReplyCase{"tcpurl error reply with 404", Op::Tcp, 404, R"({"err":"nope"})", "", "nope", ""},
        ReplyCase{"tcpurl html error page", Op::Tcp, 500, kHtml, "", "未知错误", kJ},
        ReplyCase{"locations bytes with err inside", Op::Locations, 200, kLocations, kLocations, std::nullopt, ""},
        ReplyCase{"locations err member is data", Op::Locations, 200, R"({"err":"x"})", R"({"err":"x"})", std::nullopt,
                  ""},
        ReplyCase{"locations binary bytes", Op::Locations, 200, std::string("\x00\xff[]\r\n", 6),
                  std::string("\x00\xff[]\r\n", 6), std::nullopt, ""},
        ReplyCase{"locations own error reply", Op::Locations, 500, R"({"locations-err":"表为空"})", "", "表为空", ""},
        ReplyCase{"locations own error undecodable", Op::Locations, 200, "locations-err", "", "未知错误", kJ},
        ReplyCase{"locations 500 without error reply", Op::Locations, 500, "[]", "", "请求失败", ""},
        ReplyCase{"locations empty body", Op::Locations, 200, "", "", std::nullopt, ""}),
    [](const testing::TestParamInfo<ReplyCase>& info) {
      std::string n = std::string(name(info.param.op)) + "_" + info.param.what;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(ApiCalls, CandidateQueryPathAndEveryField) {
  serve(200, R"([{"uuid":"a1","ip":"198.51.100.7","port":2053,"source_port":8443,"iata":"HKG","tls":true,"asn":13335,
                  "tcp_delay":35,"speed":2048,"CreatedAt":"2024-05-01T12:30:00.5+08:00","UpdatedAt":"2024-05-02T00:00:00Z",
                  "updated_at":"not a time","extra":{"x":[1]}}])");
  auto seen = capture(client().IPInfo("64500", "443", "HKG"));
  ASSERT_FALSE(seen.result.err) << *seen.result.err;
  EXPECT_EQ(server().requests().at(0).target, "/ip?ASN=64500&Port=443&IATA=HKG");
  ASSERT_EQ(seen.result.value.size(), 1u);
  const model::IpInfo& ip = seen.result.value[0];
  EXPECT_EQ(ip.Uuid, "a1");
  EXPECT_EQ(ip.IP, "198.51.100.7");
  EXPECT_EQ(ip.Port, 2053);
  EXPECT_EQ(ip.SourcePort, 8443);
  EXPECT_EQ(ip.IATA, "HKG");
  EXPECT_TRUE(ip.Tls);
  EXPECT_EQ(ip.Asn, 13335);
  EXPECT_EQ(ip.TcpDelay, 35);
  EXPECT_EQ(ip.Speed, 2048);
  EXPECT_EQ(net::formatRfc3339(ip.CreatedAt), "2024-05-01T12:30:00.5+08:00");
  EXPECT_EQ(net::formatRfc3339(ip.UpdatedAt), "2024-05-02T00:00:00Z");

  serve(200, "[]");
  capture(client().IPInfo("0", "0", "0"));
  EXPECT_EQ(server().requests().at(0).target, "/ip?ASN=0&Port=0&IATA=0");
}

TEST_F(ApiCalls, EveryRequestCarriesTheThreeHeadersInOrderOnAFreshConnection) {
  serve(200, "[]");
  capture(client().ASNInfo());
  capture(client().SpeedUrl());
  ASSERT_EQ(server().requests().size(), 2u);
  EXPECT_EQ(server().connections(), 2u);
  const std::string ua = "QUARLO/" + std::string(settings::kClientToken);
  EXPECT_EQ(ua.size(), 43u);
  for (const auto& request : server().requests()) {
    EXPECT_EQ(request.method, "GET");
    std::vector<std::string> lines;
    for (const auto& h : request.headers) lines.push_back(h.name + ": " + h.value);
    EXPECT_EQ(lines, (std::vector<std::string>{"Host: 127.0.4.1:" + std::to_string(server().port()),
                                               "User-Agent: " + ua, "Accept: */*", "Connection: keep-alive"}));
  }
}

TEST_F(ApiCalls, UnreachableServerFailsPerOperation) {
  // Nothing listens on port 1 of this address: the connection is refused at once.
  useEndpoint(func::Srv{"127.0.4.2", 1, false});
  Observed asn = call(Op::ASN);
  EXPECT_EQ(asn.printed, kR);
  ASSERT_TRUE(asn.err);
  EXPECT_NE(asn.err->find("refused"), std::string::npos) << *asn.err;

  Observed port = call(Op::Port);
  EXPECT_EQ(port.printed, "");
  ASSERT_TRUE(port.err);
  EXPECT_NE(port.err->find("refused"), std::string::npos) << *port.err;

  Observed ip = call(Op::IP);
  EXPECT_EQ(ip.printed, kR);
  EXPECT_EQ(ip.err, "请求失败");

  Observed speed = call(Op::Speed);
  EXPECT_EQ(speed.printed, kR);
  ASSERT_TRUE(speed.err);
  EXPECT_NE(speed.err->find("refused"), std::string::npos) << *speed.err;  // the transport's own text
}

TEST_F(ApiCalls, RequestThatCannotBeBuiltFailsPerOperation) {
  useEndpoint(func::Srv{"bad host", 80, false});
  Observed asn = call(Op::ASN);
  EXPECT_EQ(asn.printed, kR);
  ASSERT_TRUE(asn.err);
  EXPECT_NE(asn.err->find("invalid character"), std::string::npos) << *asn.err;
  Observed port = call(Op::Port);
  EXPECT_EQ(port.printed, "");
  ASSERT_TRUE(port.err);
  EXPECT_NE(port.err->find("invalid character"), std::string::npos) << *port.err;
  Observed tcp = call(Op::Tcp);
  EXPECT_EQ(tcp.printed, "");
  ASSERT_TRUE(tcp.err);
  EXPECT_NE(tcp.err->find("invalid character"), std::string::npos) << *tcp.err;

  // IPInfo hands the values on unescaped: a space makes the address unusable, and the
  // failure keeps its own text rather than "请求失败".
  serve(200, "[]");
  auto seen = capture(client().IPInfo("0", "0", "H KG"));
  EXPECT_EQ(seen.printed, kR);
  ASSERT_TRUE(seen.result.err);
  EXPECT_NE(seen.result.err->find("invalid character"), std::string::npos);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ApiCalls, HttpsServerIsVerified) {
  serve(TestReply{.body = "[7]"}, {.address = "127.0.4.3", .tls = true, .certNames = {"127.0.4.3"}});
  Observed ok = call(Op::ASN);
  EXPECT_EQ(ok.value, "7");
  EXPECT_FALSE(ok.err);

  serve(TestReply{.body = "[7]"}, {.address = "127.0.4.3", .tls = true, .certNames = {"other.test"}});
  Observed bad = call(Op::ASN);
  EXPECT_EQ(bad.printed, kR);
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err->find("certificate"), std::string::npos) << *bad.err;
}

TEST_F(ApiCalls, OversizedAndEndlessRepliesStopAtTheCap) {
  serve(TestReply{.streamBytes = api::kApiReplyCap + 1});
  Observed big = call(Op::ASN);
  EXPECT_EQ(big.printed, kR);
  ASSERT_TRUE(big.err);
  EXPECT_NE(big.err->find("exceeds the limit"), std::string::npos) << *big.err;

  serve(TestReply{.endless = true});
  Observed endless = call(Op::Locations);
  EXPECT_EQ(endless.printed, kR);
  ASSERT_TRUE(endless.err);
  EXPECT_NE(endless.err->find("exceeds the limit"), std::string::npos) << *endless.err;

  // Exactly at the cap is still a reply (here a text that is not an error reply).
  serve(TestReply{.streamBytes = api::kApiReplyCap});
  Observed atCap = call(Op::Speed);
  EXPECT_FALSE(atCap.err);
  EXPECT_EQ(atCap.value.size(), api::kApiReplyCap);
}

TEST_F(ApiCalls, SilentServerRunsIntoTheTimeLimit) {
  serve(TestReply{.stall = true});
  net::ExchangeLimits limits = api::apiLimits();
  limits.timeout = 300ms;
  api::Call c;
  c.path = "/as";
  const auto start = std::chrono::steady_clock::now();
  auto seen = capture(client().exchange(c, limits));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(seen.printed, kR);
  ASSERT_TRUE(seen.result.err);
  EXPECT_NE(seen.result.err->find("time limit"), std::string::npos) << *seen.result.err;
  EXPECT_LT(took, 5s);

  // A reply that breaks off after its headers: the body can't be read whole.
  serve(TestReply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2")});
  Observed cut = call(Op::IP);
  EXPECT_EQ(cut.printed, kR);
  EXPECT_EQ(cut.err, "请求失败");
}

}  // namespace
