// The catalogue files `import` reads: candidate files (CSV or JSON) and the location table.
#include <gtest/gtest.h>

#include "server/commands/catalogue_files.hpp"

namespace quarlo::server {
namespace {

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

}  // namespace
}  // namespace quarlo::server
