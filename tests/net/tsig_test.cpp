// TSIG: key files in both forms, signing and checking, and real messages from Knot DNS's kdig and
// knotd signed with a known key, so that our MAC is checked against another implementation's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/dns.hpp"
#include "net/dns_client.hpp"
#include "net/tsig.hpp"

using namespace quarlo::net;

namespace {

constexpr std::string_view kSecret = "XDgEZZiazy2auuxxQTnFtdqN67fKFuJ49HIm8aCy6qs=";

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

dns::TsigKey labKey() {
  auto key = dns::parseTsigKey("key \"lab-key\" { algorithm hmac-sha256; secret \"" + std::string(kSecret) + "\"; };");
  EXPECT_TRUE(key.has_value());
  return key.value_or(dns::TsigKey{});
}

// `kdig +tcp -y hmac-sha256:lab-key:<kSecret> edge.lab.test A`, as it reached the server.
const std::string kKdigQuery = fromHex(
    "09b5012000010000000000010465646765036c616204746573740000010001076c61622d6b65790000fa00ff00000000003d0b686d61632d"
    "7368613235360000006b2464bf012c00208ca953d6dd5df65d6997ce2df51b92499ba3f859ee5951afca1e7333e4ea262709b500000000");
// knotd 3.2's signed answer to it (two A records), and its unsigned BADSIG answer to the same
// query with one MAC octet changed.
const std::string kKnotReply = fromHex(
    "09b5850000010002000000010465646765036c616204746573740000010001c00c000100010000003c0004c6130101c00c0001000100"
    "00003c0004c6130102076c61622d6b65790000fa00ff00000000003d0b686d61632d7368613235360000006b246537012c002024ac3189"
    "2484ffbd3a13fa313b641eb6cad064d26aef9b4a711461d515bc9bb909b500000000");
const std::string kKnotBadSig = fromHex(
    "09b5810900010000000000010465646765036c616204746573740000010001076c61622d6b65790000fa00ff00000000001d0b686d6163"
    "2d7368613235360000006b2464bf012c000009b500100000");
constexpr std::int64_t kKdigTime = 0x6b2464bf;

const dns::Record& tsigOf(const dns::Message& m) {
  auto tsig = dns::findTsig(m);
  EXPECT_TRUE(tsig.has_value() && *tsig != nullptr);
  return **tsig;
}

dns::SentRequest kdigRequest() {
  auto query = dns::decodeMessage(kKdigQuery);
  EXPECT_TRUE(query.has_value());
  return {0x09b5, 0, {"edge.lab.test.", dns::kTypeA, dns::kClassIN}, tsigOf(*query).tsig.mac, kKdigTime};
}

TEST(TsigKeyFile, ReadsBothFormsAndTheAlgorithmsWeSignWith) {
  struct Case {
    std::string text;
    std::string name, algorithm;
    std::size_t secretOctets;
  };
  const Case cases[] = {
      {"key \"lab-key\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + std::string(kSecret) + "\";\n};\n", "lab-key.",
       "hmac-sha256.", 32},
      // Comments of all three kinds, an unquoted absolute name, upper case.
      {"# made by tsig-keygen\n// for the lab\nkey Update.Example. { /* long */ algorithm HMAC-SHA512;\n"
       "secret \"" +
           std::string(kSecret) + "\"; };",
       "update.example.", "hmac-sha512.", 32},
      // Knot's keymgr -t, exactly as it prints it.
      {"# hmac-sha256:lab-key:" + std::string(kSecret) +
           "\nkey:\n  - id: lab-key\n    algorithm: hmac-sha256\n"
           "    secret: " +
           std::string(kSecret) + "\n",
       "lab-key.", "hmac-sha256.", 32},
      {"key:\n  - id: \"k2\"\n    algorithm: hmac-sha512\n    secret: 'YWJj'\n", "k2.", "hmac-sha512.", 3},
  };
  for (const auto& c : cases) {
    auto key = dns::parseTsigKey(c.text);
    ASSERT_TRUE(key.has_value()) << c.text << ": " << key.error();
    EXPECT_EQ(key->name, c.name);
    EXPECT_EQ(key->algorithm, c.algorithm);
    EXPECT_EQ(key->secret.size(), c.secretOctets);
  }
}

TEST(TsigKeyFile, RefusesWhatIsNotOneUsableKeyAndNeverQuotesTheSecret) {
  const std::string secret(kSecret);
  const std::string one = "key \"a\" { algorithm hmac-sha256; secret \"" + secret + "\"; };\n";
  struct Case {
    std::string text, says;
  };
  const Case cases[] = {
      {"", "no key"},
      {"# only a comment\n", "no key"},
      {one + one, "line 2: the file holds more than one key"},
      {"key \"a\" { algorithm hmac-sha256; };", "no secret"},
      {"key \"a\" { secret \"" + secret + "\"; };", "no algorithm"},
      {"key \"a\" { algorithm hmac-md5; secret \"" + secret + "\"; };", "hmac-md5 is not supported"},
      {"key \"a\" { algorithm hmac-sha256; secret \"" + secret.substr(1) + "\"; };", "not valid base64"},
      {"key \"a\" { algorithm hmac-sha256; secret \"" + secret + "; };", "line 1: quoted text without"},
      {"key \"a\" { algorithm hmac-sha256; secret \"" + secret + "\"; }", "expected ; after the key statement"},
      {"key \"a\" { algorithm hmac-sha256; secret \"" + secret + "\"; owner x; };", "unknown key field"},
      {"key \"a b\" { algorithm hmac-sha256; secret \"" + secret + "\"; };", "not a domain name"},
      {"key:\n  - id: a\n    algorithm: hmac-sha256\n    secret: " + secret + "\n  - id: b\n",
       "line 5: the file holds more than one key"},
      {"key:\nsecret: " + secret + "\n", "line 2: expected a key entry"},
      {"remote:\n  - id: a\n", "line 1: expected a key statement"},
  };
  for (const auto& c : cases) {
    auto key = dns::parseTsigKey(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_NE(key.error().find(c.says), std::string::npos) << key.error();
    EXPECT_EQ(key.error().find(secret.substr(0, 12)), std::string::npos) << key.error();
  }
}

TEST(TsigKeyFile, TellsAMissingFileFromABadOneAndSeesWhoMayReadIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarlo-tsig-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "key.conf").string();
  auto missing = dns::readTsigKeyFile(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().readable);
  EXPECT_NE(missing.error().text.find(path), std::string::npos);

  std::ofstream(path) << "key \"a\" { algorithm hmac-sha256; };";
  auto bad = dns::readTsigKeyFile(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().readable);

  std::ofstream(path) << "key \"a\" { algorithm hmac-sha256; secret \"" << kSecret << "\"; };";
  ::chmod(path.c_str(), 0644);
  auto open = dns::readTsigKeyFile(path);
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(open->openToOthers());
  EXPECT_EQ(open->mode, 0644u);
  ::chmod(path.c_str(), 0600);
  auto closed = dns::readTsigKeyFile(path);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->openToOthers());
  std::filesystem::remove_all(dir);
}

TEST(Tsig, OurMacMatchesKdigsOnTheSameQuery) {
  // Re-sign kdig's query without its TSIG record, at kdig's time: the octets must come out the same.
  auto query = dns::decodeMessage(kKdigQuery);
  ASSERT_TRUE(query.has_value());
  const dns::Record& tsig = tsigOf(*query);
  std::string bare = kKdigQuery.substr(0, tsig.offset);
  bare[11] = 0;  // the additional count without the TSIG record
  auto ours = dns::signMessage(bare, labKey(), kKdigTime);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->wire, kKdigQuery);
  EXPECT_TRUE(dns::verifyTsig(kKdigQuery, tsig, labKey()));
}

TEST(Tsig, KnotsSignedReplyVerifiesAgainstTheRequestMac) {
  auto reply = dns::readReply(kKnotReply, kdigRequest(), labKey(), kKdigTime);
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply->answers.size(), 2u);

  // The reply's MAC covers the request's: against another request MAC it fails.
  dns::SentRequest other = kdigRequest();
  other.mac[0] ^= 1;
  auto unverified = dns::readReply(kKnotReply, other, labKey(), kKdigTime);
  ASSERT_FALSE(unverified.has_value());
  EXPECT_EQ(unverified.error().kind, dns::FailureKind::Unverified);

  // One changed octet in an answer's address.
  std::string altered = kKnotReply;
  altered[0x2c] ^= 1;
  auto tampered = dns::readReply(altered, kdigRequest(), labKey(), kKdigTime);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().kind, dns::FailureKind::Unverified);

  // Signed by another secret.
  dns::TsigKey wrong = labKey();
  wrong.secret[0] ^= 1;
  auto forged = dns::readReply(kKnotReply, kdigRequest(), wrong, kKdigTime);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().kind, dns::FailureKind::Unverified);

  // A reply signed outside the fudge of our clock is not taken, however good its MAC.
  auto late = dns::readReply(kKnotReply, kdigRequest(), labKey(), kKdigTime + 1000);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, dns::FailureKind::Unverified);
}

TEST(Tsig, KnotsUnsignedBadSigIsReportedAsBadSig) {
  auto reply = dns::readReply(kKnotBadSig, kdigRequest(), labKey(), kKdigTime);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, dns::FailureKind::Rcode);
  EXPECT_EQ(reply.error().rcode, dns::kRcodeNotAuth);
  EXPECT_EQ(reply.error().tsigError, dns::kTsigBadSig);
}

TEST(Tsig, SignAndVerifyRoundTripWithEveryAlgorithmAndChainToTheReply) {
  for (const char* algorithm : {"hmac-sha1", "hmac-sha224", "hmac-sha256", "hmac-sha384", "hmac-sha512"}) {
    auto key = dns::parseTsigKey("key k { algorithm " + std::string(algorithm) + "; secret \"" + std::string(kSecret) +
                                 "\"; };");
    ASSERT_TRUE(key.has_value()) << algorithm;
    auto query = dns::encodeQuery(7, "edge.lab.test", dns::kTypeA, dns::kClassIN, false);
    ASSERT_TRUE(query.has_value());
    auto request = dns::signMessage(*query, *key, 1'700'000'000);
    ASSERT_TRUE(request.has_value());
    auto decoded = dns::decodeMessage(request->wire);
    ASSERT_TRUE(decoded.has_value()) << algorithm;
    EXPECT_TRUE(dns::verifyTsig(request->wire, tsigOf(*decoded), *key)) << algorithm;
    // The reply is signed over the request's MAC.
    std::string answer = *query;
    answer[2] = static_cast<char>(0x80);
    auto reply = dns::signMessage(answer, *key, 1'700'000'001, request->mac);
    ASSERT_TRUE(reply.has_value());
    auto replyDecoded = dns::decodeMessage(reply->wire);
    ASSERT_TRUE(replyDecoded.has_value());
    EXPECT_TRUE(dns::verifyTsig(reply->wire, tsigOf(*replyDecoded), *key, request->mac)) << algorithm;
    EXPECT_FALSE(dns::verifyTsig(reply->wire, tsigOf(*replyDecoded), *key)) << algorithm;
  }
}

TEST(Tsig, ATsigRecordAnywhereButLastIsMalformed) {
  auto query = dns::encodeQuery(7, "a.test", dns::kTypeA, dns::kClassIN);
  ASSERT_TRUE(query.has_value());
  auto once = dns::signMessage(*query, labKey(), 1);
  ASSERT_TRUE(once.has_value());
  auto twice = dns::signMessage(once->wire, labKey(), 1);
  ASSERT_TRUE(twice.has_value());
  auto decoded = dns::decodeMessage(twice->wire);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(dns::findTsig(*decoded).has_value());
}

}  // namespace
