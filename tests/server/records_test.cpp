// The server's text handling without a socket: the "/ip" query, candidate files, the upload,
// the location check, and what may appear in logs.
#include <gtest/gtest.h>

#include "server/commands/catalogue_files.hpp"
#include "server/endpoints/client_address.hpp"
#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"
#include "server/endpoints/router.hpp"
#include "server/front/access_log.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {
namespace {

struct QueryCase {
  const char* query;
  bool ok;
  std::int64_t asn = 0, port = 0;
  const char* iata = "0";
};

TEST(CandidateQuery, AcceptsTheClientsFormsAndRefusesEverythingElse) {
  const QueryCase cases[] = {
      {"ASN=0&Port=0&IATA=0", true, 0, 0, "0"},
      {"ASN=64500&Port=443&IATA=HKG", true, 64500, 443, "HKG"},
      {"IATA=NRT&Port=2053&ASN=13335", true, 13335, 2053, "NRT"},  // any order
      {"ASN=4294967295&Port=65535&IATA=0", true, 4294967295LL, 65535, "0"},
      {"ASN=%31%33&Port=0&IATA=%48KG", true, 13, 0, "HKG"},  // percent-encoded
      {"ASN=0&Port=0&IATA=0&_=123", true},                   // unknown parameters change nothing
      {"", false},
      {"ASN=0&Port=0", false},               // IATA missing
      {"ASN=&Port=0&IATA=0", false},         // empty number
      {"ASN=1&ASN=2&Port=0&IATA=0", false},  // given twice
      {"ASN=-1&Port=0&IATA=0", false},
      {"ASN=+1&Port=0&IATA=0", false},
      {"ASN=1.5&Port=0&IATA=0", false},
      {"ASN=4294967296&Port=0&IATA=0", false},  // beyond 32-bit AS numbers
      {"ASN=99999999999999999999&Port=0&IATA=0", false},
      {"ASN=0&Port=65536&IATA=0", false},
      {"ASN=0&Port=0&IATA=hkg", false},  // codes are capitals
      {"ASN=0&Port=0&IATA=HKGX", false},
      {"ASN=0&Port=0&IATA=%ZZ", false},  // broken escape
      {"ASN=0&Port=0&IATA=H%4", false},
      {"ASN=0&Port=0&IATA=%27%20OR%201%3D1--", false},  // SQL in the code
      {"ASN=0%3BDROP%20TABLE%20candidates&Port=0&IATA=0", false},
      {"asn=0&port=0&iata=0", false},  // names are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto f = parseCandidateQuery(c.query);
    EXPECT_EQ(static_cast<bool>(f), c.ok) << (f ? "" : f.error());
    if (!c.ok) {
      ASSERT_FALSE(f);
      EXPECT_NE(f.error().find("malformed query"), std::string::npos);
      continue;
    }
    EXPECT_EQ(f.value().asn, c.asn);
    EXPECT_EQ(f.value().port, c.port);
    EXPECT_EQ(f.value().iata, c.iata);
  }
}

TEST(CandidateFile, CsvWithHeaderInAnyOrderQuotesAndByteOrderMark) {
  const std::string csv =
      "\xEF\xBB\xBF"
      "IATA,ip,Port,asn,tls,speed,uuid\r\n"
      "HKG,104.16.0.1,443,13335,true,900,0F8E7D6C-5B4A-4392-8172-6A5B4C3D2E1F\r\n"
      "\r\n"
      "\"LAX\",\"2606:4700:0:0::1\",80,209242,false,0,\n";
  auto parsed = parseCandidateFile(csv);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed.value().size(), 2u);
  const auto& a = parsed.value()[0];
  EXPECT_EQ(a.IP, "104.16.0.1");
  EXPECT_EQ(a.Port, 443);
  EXPECT_EQ(a.IATA, "HKG");
  EXPECT_EQ(a.Asn, 13335);
  EXPECT_TRUE(a.Tls);
  EXPECT_EQ(a.Speed, 900);
  EXPECT_EQ(a.Uuid, "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f");  // brought to lower case
  const auto& b = parsed.value()[1];
  EXPECT_EQ(b.IP, "2606:4700::1");  // canonical form, so (ip, port) identifies a candidate
  EXPECT_EQ(b.Uuid, "");
  EXPECT_FALSE(b.Tls);
}

TEST(CandidateFile, FirstBadEntryFailsTheWholeFileWithItsLine) {
  struct Case {
    const char* text;
    const char* expect;
  };
  const Case cases[] = {
      {"ip,port,iata,asn\n1.1.1.1,443,HKG,13335\n1.1.1.300,443,HKG,13335\n", "line 3: ip \"1.1.1.300\""},
      {"ip,port,iata,asn\n1.1.1.1,0,HKG,13335\n", "line 2: port 0"},
      {"ip,port,iata,asn\n1.1.1.1,443,hkg,13335\n", "line 2: iata \"hkg\""},
      {"ip,port,iata,asn\n1.1.1.1,443,err,13335\n", "line 2: iata \"err\""},
      {"ip,port,iata,asn\n1.1.1.1,443,HKG,0\n", "line 2: asn 0"},
      {"ip,port,iata,asn\n1.1.1.1,44x3,HKG,1\n", "line 2: port: \"44x3\" is not an integer"},
      {"ip,port,iata,asn,tls\n1.1.1.1,443,HKG,1,yes\n", "line 2: tls: \"yes\""},
      {"ip,port,iata,asn,uuid\n1.1.1.1,443,HKG,1,terror\n", "line 2: uuid \"terror\" is not a UUID"},
      {"ip,port,iata,asn\n1.1.1.1,443,HKG\n", "line 2: 3 fields where the header has 4"},
      {"ip,port,iata\n1.1.1.1,443,HKG\n", "line 1: the header has no asn column"},
      {"ip,port,iata,asn,colour\n", "line 1: unknown column \"colour\""},
      {"ip,port,iata,asn\n\"1.1.1.1,443,HKG,1\n", "unterminated quoted field"},
      {"", "the file is empty"},
      {"[{\"ip\":\"1.1.1.1\",\"port\":\"443\",\"iata\":\"HKG\",\"asn\":1}]", "entry 1: json:"},
      {"[{\"ip\":\"1.1.1.1\",\"port\":443,\"iata\":\"HKG\",\"asn\":1,\"CreatedAt\":\"yesterday\"}]",
       "entry 1: parsing time"},
      {"[{\"ip\":\"1.1.1.1\",\"port\":443,\"iata\":\"HKG\",\"asn\":1}, 7]", "entry 2: not an object"},
      {"[{\"ip\":\"1.1.1.1\",\"port\":443,\"iata\":\"HKG\",\"asn\":1}", "json:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseCandidateFile(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.expect), std::string::npos) << parsed.error();
  }
}

TEST(Upload, KeepsTheNodesInOrderWithoutRepeats) {
  const std::string body =
      R"([{"Ip":"104.16.0.1","Port":443,"SourcePort":51234,"TLS":true,"DataCenter":"HKG","Region":"Asia Pacific",)"
      R"("Country":"HK","City":"Hong Kong","TcpDuration":35000000,"DownloadSpeed":2048.5},)"
      R"({"Ip":"2606:4700:0::1","Port":2053,"TLS":true,"DownloadSpeed":12},)"
      R"({"Ip":"104.16.0.1","Port":443,"DownloadSpeed":1}])";
  auto list = readUpload(body, 10);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->lines, "104.16.0.1:443\n[2606:4700::1]:2053\n");
  // The repeat's fields do not replace the first's; the address is stored in canonical form.
  const auto nodes = storedNodes(list->lines, list->nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].SourcePort, 51234);
  EXPECT_TRUE(nodes[0].TLS);
  EXPECT_EQ(nodes[0].DataCenter, "HKG");
  EXPECT_EQ(nodes[0].Region, "Asia Pacific");
  EXPECT_EQ(nodes[0].Country, "HK");
  EXPECT_EQ(nodes[0].City, "Hong Kong");
  EXPECT_EQ(nodes[0].TcpDuration, 35000000);
  EXPECT_EQ(nodes[0].DownloadSpeed, 2048.5);
  EXPECT_EQ(nodes[1].Ip, "2606:4700::1");
  EXPECT_EQ(nodes[1].Port, 2053);
  EXPECT_EQ(nodes[1].DataCenter, "");
  for (const char* nothing : {" null ", "[]"}) {
    auto none = readUpload(nothing, 10);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->lines, "");
    EXPECT_TRUE(storedNodes(none->lines, none->nodes).empty());
    EXPECT_EQ(encodeNodesJson(storedNodes(none->lines, none->nodes)), "[]");
  }
}

TEST(Upload, RecordsWithoutFieldsShowTheirAddressLines) {
  const auto nodes = storedNodes("104.16.0.1:443\n[2606:4700::1]:2053\n", "");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Ip, "104.16.0.1");
  EXPECT_EQ(nodes[0].Port, 443);
  EXPECT_EQ(nodes[1].Ip, "2606:4700::1");
  EXPECT_EQ(nodes[1].Port, 2053);
}

TEST(Upload, CsvQuotesWhatWouldBreakAField) {
  model::Result n;
  n.Ip = "104.16.0.1";
  n.Port = 443;
  n.TLS = true;
  n.DataCenter = "HKG";
  n.City = "Hong \"Kong\", HK\nline";
  n.Region = "=cmd";
  n.TcpDuration = 35000000;
  n.DownloadSpeed = 12.5;
  EXPECT_EQ(encodeNodesCsv({n}),
            "ip,port,source_port,tls,data_center,region,country,city,tcp_duration_ns,download_speed_kbps\r\n"
            "104.16.0.1,443,0,true,HKG,=cmd,,\"Hong \"\"Kong\"\", HK\nline\",35000000,12.5\r\n");
}

TEST(Upload, RefusesBadBodiesWithAReason) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string many = "[";
  for (int i = 0; i < 11; ++i)
    many += std::string(i ? "," : "") + R"({"Ip":"1.1.1.)" + std::to_string(i) + R"(","Port":443})";
  many += "]";
  struct Case {
    std::string body;
    const char* expect;
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"Ip\":\"1.1.1.1\"}", "must be a JSON array"},
      {"[1]", "result 1: not an object"},
      {R"([{"Ip":"1.1.1.1","Port":"443"}])", "result 1: json:"},
      {R"([{"Ip":"1.1.1.1","Port":443.5}])", "result 1: json:"},
      {R"([{"Ip":1,"Port":443}])", "result 1: json:"},
      {R"([{"Port":443}])", "is not an IPv4 or IPv6 address"},
      {R"([{"Ip":"1.1.1.1"}])", "Port is outside"},
      {R"([{"Ip":"1.1.1.1","Port":0}])", "Port is outside"},
      {R"([{"Ip":"1.1.1.1","Port":70000}])", "Port is outside"},
      {R"([{"Ip":"example.com","Port":443}])", "is not an IPv4 or IPv6 address"},
      {R"([{"Ip":"1.1.1.1' OR '1'='1","Port":443}])", "is not an IPv4 or IPv6 address"},
      {deep, "not valid JSON"},
      {many, "holds 11 results; at most 10"},
      {"[] []", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto list = readUpload(c.body, 10);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().find(c.expect), std::string::npos) << list.error();
  }
}

TEST(Upload, OddMembersAreKeptEmptyNotHeldAgainstTheUpload) {
  // The client forwards what edges told it; an odd value there is shown as nothing, never refused.
  for (const std::string& odd :
       {std::string(R"("TLS":"true")"), std::string(R"("TcpDuration":1.5)"),
        std::string(R"("TcpDuration":9223372036854775808)"), std::string(R"("DownloadSpeed":-1)"),
        std::string(R"("DownloadSpeed":"fast")"), std::string(R"("SourcePort":70000)"),
        std::string(R"("SourcePort":null)"), std::string(R"("DataCenter":12)"),
        std::string(R"("City":")") + std::string(300, 'x') + "\"", std::string(R"("Region":{"a":[1,2]})"),
        std::string(R"("Extra":"member")")}) {
    SCOPED_TRACE(odd.substr(0, 60));
    auto list = readUpload(R"([{"Ip":"1.1.1.1","Port":443,"DataCenter":"HKG",)" + odd + "}]", 10);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->lines, "1.1.1.1:443\n");
    const auto nodes = storedNodes(list->lines, list->nodes);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_FALSE(nodes[0].TLS);
    EXPECT_EQ(nodes[0].TcpDuration, 0);
    EXPECT_EQ(nodes[0].Region, "");
    EXPECT_EQ(nodes[0].DataCenter, odd.starts_with(R"("DataCenter")") ? "" : "HKG");
  }
}

TEST(Locations, CheckedAsTheToolDecodesThem) {
  EXPECT_TRUE(checkLocations(
      R"([{"iata":"MTY","lat":25.7,"lon":-100.1,"cca2":"MX","region":"North America","city":"Monterrey"}])"));
  EXPECT_TRUE(checkLocations(R"([{"IATA":"HKG","extra":[1,2]}])"));  // case-insensitive keys, extras ignored
  const std::pair<const char*, const char*> bad[] = {
      {"null", "empty"},
      {"[]", "empty"},
      {R"({"iata":"HKG"})", "json:"},
      {R"([{"iata":"HKG","lat":"22.3"}])", "json:"},
      {R"([{"iata":"HKG","city":"x"}] trailing)", "json:"},
      {R"([{"iata":"HKG","city":"locations-err"}])", "locations-err"},
  };
  for (const auto& [text, expect] : bad) {
    SCOPED_TRACE(text);
    Status e = checkLocations(text);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(expect), std::string::npos) << e.error();
  }
  EXPECT_FALSE(checkLocations(std::string(kMaxLocationBytes + 1, ' ')));
}

TEST(Targets, RefusedWhenTheClientCouldNotUseThem) {
  EXPECT_TRUE(checkTarget("speed.example.net/__down?bytes=500000000"));
  EXPECT_TRUE(checkTarget("speed.example.net"));
  for (const char* bad : {"", "https://speed.example.net/", "speed.example.net/x y", "speed.example.net\n",
                          "ferry.example.net", "speed.example.net/error"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(checkTarget(bad));
  }
}

TEST(ReplyCache, ServesOnlyTheVersionItWasRenderedForAndStaysWithinItsBudget) {
  ReplyCache cache;
  cache.put("/as", 1, std::make_shared<const std::string>("[1]"));
  ASSERT_TRUE(cache.find("/as", 1));
  EXPECT_EQ(*cache.find("/as", 1), "[1]");
  EXPECT_FALSE(cache.find("/as", 2));  // an import happened since
  EXPECT_FALSE(cache.find("/port", 1));
  cache.put("/as", 2, std::make_shared<const std::string>("[1,2]"));
  EXPECT_FALSE(cache.find("/as", 1));
  EXPECT_EQ(*cache.find("/as", 2), "[1,2]");
  // Filling past the budget makes room by dropping the least recently used, never growing.
  const auto big = std::make_shared<const std::string>(ReplyCache::kBudgetBytes / 2, 'x');
  cache.put("/ip a", 2, big);
  cache.put("/ip b", 2, big);
  EXPECT_FALSE(cache.find("/as", 2));
  EXPECT_FALSE(cache.find("/ip a", 2));
  EXPECT_TRUE(cache.find("/ip b", 2));
  cache.put("/ip huge", 2, std::make_shared<const std::string>(ReplyCache::kBudgetBytes + 1, 'x'));
  EXPECT_FALSE(cache.find("/ip huge", 2));
  EXPECT_TRUE(cache.find("/ip b", 2));  // a reply too large to keep wipes nothing
}

TEST(ReplyCache, TinyRepliesAreChargedTheirRealCostAndCounted) {
  // Distinct filters that all answer "[]": the bodies weigh nothing, the entries do not.
  ReplyCache byCost(100'000, 1'000'000);
  ReplyCache byCount(1'000'000'000, 500);
  for (int i = 0; i < 5000; ++i) {
    const std::string key = "/ip " + std::to_string(i) + " 443 HKG";
    const auto body = std::make_shared<const std::string>("[]");
    byCost.put(key, 1, body);
    byCount.put(key, 1, body);
    ASSERT_LE(byCost.costBytes(), 100'000u);
    ASSERT_LE(byCount.entries(), 500u);
  }
  EXPECT_LT(byCost.entries(), 100'000u / ReplyCache::kEntryOverhead + 1);
  EXPECT_GT(byCost.entries(), 100u);
  EXPECT_EQ(byCount.entries(), 500u);
  // The most recent stay; the oldest went first.
  EXPECT_TRUE(byCount.find("/ip 4999 443 HKG", 1));
  EXPECT_FALSE(byCount.find("/ip 0 443 HKG", 1));
  // A hit counts as a use: that entry outlives those put before it.
  byCount.find("/ip 4500 443 HKG", 1);
  for (int i = 0; i < 499; ++i) byCount.put("/as " + std::to_string(i), 1, std::make_shared<const std::string>("[]"));
  EXPECT_TRUE(byCount.find("/ip 4500 443 HKG", 1));
  EXPECT_FALSE(byCount.find("/ip 4501 443 HKG", 1));
}

TEST(ClientAddress, ThePeerUnlessItIsATrustedProxy) {
  std::vector<AddressRange> trusted;
  for (const char* text : {"10.0.0.0/8", "2001:db8:1::/48", "192.0.2.7"}) {
    auto r = parseAddressRange(text);
    ASSERT_TRUE(r) << r.error();
    trusted.push_back(r.value());
  }
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* expect;  // nullptr: refused
  };
  const Case cases[] = {
      {"198.51.100.1", "", "198.51.100.1"},
      {"198.51.100.1", "203.0.113.9", "198.51.100.1"},  // not a trusted proxy: its claim is ignored
      {"10.1.2.3", "203.0.113.9", "203.0.113.9"},
      {"10.1.2.3", "198.51.100.66, 203.0.113.9", "203.0.113.9"},  // only the proxy's own entry counts
      {"10.1.2.3", "203.0.113.9 ,  2001:DB8:0:0::5 ", "2001:db8::5"},
      {"::ffff:10.1.2.3", "203.0.113.9", "203.0.113.9"},  // a mapped IPv4 peer is that IPv4 peer
      {"::ffff:198.51.100.1", "", "198.51.100.1"},
      {"2001:db8:1:ffff::1", "203.0.113.9", "203.0.113.9"},
      {"2001:db8:2::1", "203.0.113.9", "2001:db8:2::1"},
      {"192.0.2.7", "203.0.113.9", "203.0.113.9"},
      {"192.0.2.8", "203.0.113.9", "192.0.2.8"},
      {"10.1.2.3", "", nullptr},
      {"10.1.2.3", "203.0.113.9,", nullptr},
      {"10.1.2.3", "unknown", nullptr},
      {"10.1.2.3", "203.0.113.9:4711", nullptr},
      {"10.1.2.3", "_hidden", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.forwardedFor);
    auto got = clientAddress(c.peer, c.forwardedFor, trusted);
    if (c.expect == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got.value(), c.expect);
    }
  }
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "example.com/8", "10.0.0.0/-1"})
    EXPECT_FALSE(parseAddressRange(bad)) << bad;
  // Prefix edges: a /0 holds every address of its family and no other; bits past a byte matter.
  auto all4 = *parseAddressRange("0.0.0.0/0");
  EXPECT_TRUE(inAnyRange({all4}, "255.255.255.255"));
  EXPECT_FALSE(inAnyRange({all4}, "::1"));
  auto odd = *parseAddressRange("10.0.0.128/25");
  EXPECT_TRUE(inAnyRange({odd}, "10.0.0.255"));
  EXPECT_FALSE(inAnyRange({odd}, "10.0.0.127"));
}

TEST(ClientAddress, BlocksKeyAHouseholdOrANetwork) {
  struct Case {
    const char* address;
    int prefix4, prefix6;
    const char* expect;
  } cases[] = {
      {"203.0.113.77", 32, 64, "203.0.113.77/32"},
      {"203.0.113.77", 24, 48, "203.0.113.0/24"},
      {"::ffff:203.0.113.77", 24, 48, "203.0.113.0/24"},  // a mapped IPv4 address is IPv4
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 32, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 24, 61, "2001:db8:1::/61"},  // bits inside a byte
      {"2001:db8:1:f:0:0:0:1", 24, 61, "2001:db8:1:8::/61"},
      {"not an address", 24, 48, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressBlock(c.address, c.prefix4, c.prefix6), c.expect) << c.address;
}

TEST(Logs, SecretsInTargetsAndUrlsAreMasked) {
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69-5847-4362-a514-0f1e2d3c4b5a/ip"), "/sub-***/ip");
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69/ip?x=1"), "/sub-***/ip");
  EXPECT_EQ(loggableTarget("/sub/2c0d3265dd43034e30f0d410a3a6cef448d75dd3ece2697e"), "/sub/***");
  EXPECT_EQ(loggableTarget("/sub-9c8b7a69/ipx"), "/sub-***");  // mistyped, still a token
  EXPECT_EQ(loggableTarget("/ip?ASN=0&Port=0&IATA=0"), "/ip?ASN=0&Port=0&IATA=0");
  EXPECT_EQ(loggableTarget("/a\"b\n"), "/a\\x22b\\x0a");  // a forged log line cannot start
  // A long target is cut, between escapes, and the cut is marked.
  for (const std::string& tail : {std::string(40'000, 'a'), std::string(40'000, '\n')}) {
    SCOPED_TRACE(tail.substr(0, 1));
    const std::string logged = loggableTarget("/ip?" + tail);
    EXPECT_LE(logged.size(), kMaxLoggedTarget);
    EXPECT_GE(logged.size(), kMaxLoggedTarget - 6);
    EXPECT_TRUE(logged.starts_with("/ip?"));
    EXPECT_TRUE(logged.ends_with("...")) << logged;
    if (tail[0] == '\n') {
      EXPECT_TRUE(logged.ends_with("\\x0a...")) << logged;
    }
  }
  const std::string fits = "/ip?" + std::string(kMaxLoggedTarget - 4, 'a');
  EXPECT_EQ(loggableTarget(fits), fits);
  // Every other spelling of an upload or list target hides the secret too.
  const std::pair<const char*, const char*> forms[] = {
      {"http://127.0.0.1:2052/sub-9c8b7a69-5847/ip", "http://127.0.0.1:2052/sub-***/ip"},
      {"/sub-9c8b7a69-5847/ip/", "/sub-***"},
      {"/%73ub-9c8b7a69-5847/ip", "/sub-***/ip"},
      {"/sub%2d9c8b7a69-5847%2Fip", "/sub-***/ip"},
      {"/SUB-9c8b7a69-5847/ip", "/sub-***/ip"},
      {"//sub-9c8b7a69-5847/ip?a=b", "//sub-***/ip"},
      {"/sub/9c8b7a69-5847/", "/sub/***"},
      {"/sub%2F9c8b7a69-5847", "/sub/***"},
      {"/sub-9c8b7a69%2D5847%", "/sub-***"},
  };
  for (const auto& [target, logged] : forms) {
    SCOPED_TRACE(target);
    EXPECT_EQ(loggableTarget(target), logged);
  }
  // A query that spells out an upload or list path, in any spelling, loses what follows it.
  const std::pair<const char*, const char*> queries[] = {
      {"/ip?next=/sub-S3CRETtok/ip", "/ip?next=/sub-***"},
      {"/ip?next=%2Fsub%2DS3CRETtok", "/ip?next=/sub-***"},
      {"/ip?next=%2fsub%2dS3CRETtok", "/ip?next=/sub-***"},
      {"/ip?next=/SUB/S3CRETtok", "/ip?next=/sub/***"},
      {"/ip?next=%2FSuB%2FS3CRETtok&a=b", "/ip?next=/sub/***"},
      {"/ip?a=%zz&next=/sub-S3CRETtok%", "/ip?a=%zz&next=/sub-***"},
      {"/ip?x=/sub/S3CRETtok&y=/sub-S3CRETtok", "/ip?x=/sub/***"},
      {"/x?%2F%73%75%62%2DS3CRETtok", "/x?/sub-***"},
  };
  for (const auto& [target, logged] : queries) {
    SCOPED_TRACE(target);
    const std::string got = loggableTarget(target);
    EXPECT_EQ(got, logged);
    EXPECT_EQ(got.find("S3CRET"), std::string::npos);
  }

  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:s3cret@db:5432/quarlo"), "postgresql://quarlo:***@db:5432/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:p@ss@db/quarlo"), "postgresql://quarlo:***@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo:pa/s?s#@db/quarlo"), "postgresql://quarlo:***@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("postgresql://db/quarlo?user=q&password=s3cret&sslmode=require"),
            "postgresql://db/quarlo?user=q&password=***&sslmode=require");
  EXPECT_EQ(redactDatabaseUrl("postgresql://quarlo@db/quarlo"), "postgresql://quarlo@db/quarlo");
  EXPECT_EQ(redactDatabaseUrl("sqlite:/var/lib/quarlo.db"), "sqlite:/var/lib/quarlo.db");
  // A password written without percent-encoding, made of URL delimiters, never shows.
  for (char d : std::string(":/?#[]@!$&'()*+,;= %")) {
    const std::string password = std::string("Pw") + d + "x" + d + "Q";
    SCOPED_TRACE(password);
    const std::string shown =
        redactDatabaseUrl("postgresql://quarlo:" + password + "@db.internal:5432/quarlo?sslmode=verify-full");
    EXPECT_EQ(shown, "postgresql://quarlo:***@db.internal:5432/quarlo?sslmode=verify-full");
    const std::string inQuery =
        redactDatabaseUrl("postgresql://db/quarlo?user=q&password=" + password + "&sslmode=verify-full");
    EXPECT_EQ(inQuery.find(password), std::string::npos) << inQuery;
  }
}

TEST(Logs, EverySecretLibpqKnowsIsMaskedInADatabaseUrl) {
  // Each secret below holds "S3cr": none of it, in any spelling, may show.
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://quarlo:S3cret@db/quarlo", "postgresql://quarlo:***@db/quarlo"},
      {"postgresql://quarlo:%53%33cr%40t@db/quarlo", "postgresql://quarlo:***@db/quarlo"},
      {"postgres://db/quarlo?sslpassword=S3crKey&sslmode=verify-full",
       "postgres://db/quarlo?sslpassword=***&sslmode=verify-full"},
      {"postgresql://db/quarlo?pass%77ord=S3cret", "postgresql://db/quarlo?pass%77ord=***"},
      {"postgresql://db/quarlo?password=%53%33cret&user=q", "postgresql://db/quarlo?password=***&user=q"},
      {"host=db dbname=quarlo password=S3cret sslpassword='S3cr key'",
       "password=*** dbname=quarlo host=db sslpassword=***"},
      {"host=db user='o\\'neil' password = S3cret", "user='o\\'neil' password=*** host=db"},
      // libpq cannot read these: only the scheme shows.
      {"postgresql://db/quarlo?password=S3cret&nosuchoption=1", "postgresql://***"},
      {"postgresql://db/quarlo?password=S3cr%zz", "postgresql://***"},
      {"host=db password='S3cret", "***"},
  };
  for (const auto& [url, shown] : cases) {
    SCOPED_TRACE(url);
    const std::string got = redactDatabaseUrl(url);
    EXPECT_EQ(got, shown);
    EXPECT_EQ(got.find("S3cr"), std::string::npos);
    EXPECT_EQ(got.find("%53%33"), std::string::npos);
  }
  // An SQLite path holds no secret and shows as given.
  EXPECT_EQ(redactDatabaseUrl("sqlite:/var/lib/quarlo/pass=word.db"), "sqlite:/var/lib/quarlo/pass=word.db");
}

}  // namespace
}  // namespace quarlo::server
