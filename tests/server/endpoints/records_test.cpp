// The endpoints' text handling without a socket: the "/ip" query, the upload and the targets.
#include <gtest/gtest.h>

#include "server/endpoints/query.hpp"
#include "server/endpoints/records.hpp"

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
            "104.16.0.1,443,0,true,HKG,'=cmd,,\"Hong \"\"Kong\"\", HK\nline\",35000000,12.5\r\n");
}

TEST(Upload, CsvKeepsFormulasAsTextAndNumbersAsNumbers) {
  // Every text cell a spreadsheet would evaluate, as the tool's own result file writes it; the
  // numeric columns stay numbers, a negative one included.
  model::Result n;
  n.Ip = "104.16.0.1";
  n.Port = 443;
  n.SourcePort = -1;
  n.DataCenter = "+HK";
  n.Region = "-1+2";
  n.Country = "@SUM(A1)";
  n.City = "\tTokyo";
  n.TcpDuration = -5;
  n.DownloadSpeed = -2.5;
  const std::string csv = encodeNodesCsv({n});
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), "104.16.0.1,443,-1,false,'+HK,'-1+2,'@SUM(A1),'\tTokyo,-5,-2.5\r\n");
  n.City = "\r=1";
  EXPECT_NE(encodeNodesCsv({n}).find(",\"'\r=1\","), std::string::npos);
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

TEST(Upload, EachTextHasABoundPastWhichItIsKeptEmpty) {
  struct Case {
    const char* member;
    std::size_t bound;
    std::string model::Result::*field;
  };
  const Case cases[] = {
      {"DataCenter", 8, &model::Result::DataCenter},
      {"Country", 8, &model::Result::Country},
      {"Region", 64, &model::Result::Region},
      {"City", 128, &model::Result::City},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    for (const std::size_t length : {c.bound, c.bound + 1, std::size_t{1} << 20}) {
      const std::string text(length, 'a');
      auto list =
          readUpload(std::string(R"([{"Ip":"1.1.1.1","Port":443,")") + c.member + R"(":")" + text + R"("}])", 10);
      ASSERT_TRUE(list) << list.error();
      const auto nodes = storedNodes(list->lines, list->nodes);
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes[0].*c.field, length <= c.bound ? text : "") << length;
      EXPECT_LT(list->nodes.size(), 512u);
    }
  }
}

TEST(Upload, TextsAreStoredAsReceivedAndEscapedOnlyWhereShown) {
  auto list = readUpload(R"([{"Ip":"1.1.1.1","Port":443,"City":"<b>&amp;</b>","Region":"\u003ci\u003e"}])", 10);
  ASSERT_TRUE(list) << list.error();
  EXPECT_NE(list->nodes.find(R"("City":"<b>&amp;</b>","TcpDuration")"), std::string::npos) << list->nodes;
  EXPECT_NE(list->nodes.find(R"("Region":"<i>")"), std::string::npos) << list->nodes;
  const auto nodes = storedNodes(list->lines, list->nodes);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].City, "<b>&amp;</b>");
  // The feed's JSON form is read by browsers too: there the texts are escaped again.
  const std::string shown = encodeNodesJson(nodes);
  EXPECT_EQ(shown.find('<'), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"(\u003cb\u003e\u0026amp;)"), std::string::npos) << shown;
}

TEST(Upload, ARecordStaysWithinItsByteBudget) {
  // Every text at its bound and made of characters JSON writes six bytes for: the nodes of 1,000
  // such results would pass the budget, so their texts go and the addresses stay.
  const std::string escaped = "\\u0001";
  std::string body = "[";
  for (int i = 0; i < 1000; ++i) {
    std::string region, city;
    for (int k = 0; k < 64; ++k) region += escaped;
    for (int k = 0; k < 128; ++k) city += escaped;
    body += std::string(i ? "," : "") + R"({"Ip":"2606:4700:)" + std::to_string(i) + R"(::1","Port":443,"Region":")" +
            region + R"(","City":")" + city + R"(","DataCenter":"HKG"})";
  }
  body += "]";
  auto list = readUpload(body, 1000);
  ASSERT_TRUE(list) << list.error();
  EXPECT_LE(list->lines.size() + list->nodes.size(), kRecordBytes);
  const auto nodes = storedNodes(list->lines, list->nodes);
  ASSERT_EQ(nodes.size(), 1000u);
  EXPECT_EQ(nodes[999].Ip, "2606:4700:999::1");
  EXPECT_EQ(nodes[0].City, "");
  EXPECT_EQ(nodes[0].DataCenter, "");

  // Ordinary texts of as many results keep every field.
  std::string plain = "[";
  for (int i = 0; i < 1000; ++i)
    plain += std::string(i ? "," : "") + R"({"Ip":"2606:4700:)" + std::to_string(i) +
             R"(::1","Port":443,"DataCenter":"HKG","Region":"Asia Pacific","Country":"HK","City":"Hong Kong",)"
             R"("SourcePort":51234,"TLS":true,"TcpDuration":35000000,"DownloadSpeed":2048.5})";
  plain += "]";
  auto kept = readUpload(plain, 1000);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(storedNodes(kept->lines, kept->nodes)[999].City, "Hong Kong");

  // Past the budget with the addresses alone (a server that takes very large uploads): refused.
  std::string huge = "[";
  for (int i = 0; i < 6000; ++i)
    huge += std::string(i ? "," : "") + R"({"Ip":"2606:4700:)" + std::to_string(i) + R"(::1","Port":443})";
  huge += "]";
  auto refused = readUpload(huge, 10000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("bytes to store"), std::string::npos) << refused.error();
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

}  // namespace
}  // namespace quarlo::server
