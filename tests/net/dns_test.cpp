// The DNS wire codec: the query we send, real-shaped replies, and replies built to break it.
#include <gtest/gtest.h>

#include <random>

#include "dns_wire.hpp"
#include "net/dns.hpp"

using namespace quarlo;
using namespace quarlo::net;
namespace w = quarlo::test::wire;

namespace {

// The codec's outcomes as the assertions below read them: the error text on failure, nothing on
// success, and the output written only on success.
std::optional<std::string> encodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t cls,
                                       std::string& out) {
  auto query = dns::encodeQuery(id, name, type, cls);
  if (!query) return query.error();
  out = std::move(*query);
  return std::nullopt;
}

std::optional<std::string> decodeMessage(std::string_view wire, dns::Message& out) {
  auto message = dns::decodeMessage(wire);
  if (!message) return message.error();
  out = std::move(*message);
  return std::nullopt;
}

const std::string kQname = "_quarlo-5b1e3c2a-8f4d-4e6b-9a7c-1d2e3f4a5b6c._tcp.quarlo.net.";

TEST(DnsQuery, IsAStandardRecursiveQueryWithOneQuestionAndNoEdns) {
  std::string q;
  ASSERT_FALSE(encodeQuery(0xBEEF, kQname, dns::kTypeSRV, dns::kClassIN, q));
  const std::string expected = std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                               std::string("\x2C") + "_quarlo-5b1e3c2a-8f4d-4e6b-9a7c-1d2e3f4a5b6c" + "\x04_tcp" +
                               "\x06quarlo" + "\x03net" + std::string("\x00\x00\x21\x00\x01", 5);
  EXPECT_EQ(q, expected);
  // Without the final dot the name is the same.
  std::string same;
  ASSERT_FALSE(encodeQuery(0xBEEF, kQname.substr(0, kQname.size() - 1), dns::kTypeSRV, dns::kClassIN, same));
  EXPECT_EQ(same, q);
}

TEST(DnsQuery, RefusesNamesTheWireCannotCarry) {
  std::string q = "untouched";
  const std::string label63(63, 'a');
  const std::string longName = label63 + "." + label63 + "." + label63 + "." + label63 + ".";  // 257 octets
  for (const std::string& bad : {std::string("a..b."), std::string(".a."), std::string(64, 'a') + ".net.", longName}) {
    EXPECT_TRUE(encodeQuery(1, bad, dns::kTypeSRV, dns::kClassIN, q)) << bad;
    EXPECT_EQ(q, "untouched");
  }
  // 253 characters of text, 255 octets on the wire: the longest that fits.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  EXPECT_FALSE(encodeQuery(1, longest, dns::kTypeSRV, dns::kClassIN, q));
}

// Questions whose names are 63-octet labels, each chained by a backward pointer to the one
// before: every piece is legal, the n-th name is 64·n + 1 octets long.
std::string chainedQuestions(std::uint16_t n) {
  std::string msg = w::header(1, 0x8180, n, 0);
  std::size_t previous = 0;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t at = msg.size();
    msg += std::string(1, 63) + std::string(63, static_cast<char>('a' + i));
    msg += i == 0 ? std::string(1, '\0') : w::pointer(static_cast<std::uint16_t>(previous));
    msg += w::u16(33) + w::u16(1);
    previous = at;
  }
  return msg;
}

// A reply as a resolver sends it: the question echoed, SRV answers whose owner points back at
// the question and whose second target is compressed against the first.
std::string srvReply() {
  const std::string target1 = w::name("node1.ip.quarlo.net.");
  std::string msg = w::header(0x1234, 0x8180, 1, 2) + w::question(w::name(kQname));
  const std::size_t firstTarget = msg.size() + 2 + 10 + 6;  // owner pointer, fixed fields, priority/weight/port
  msg += w::record(w::pointer(12), 33, w::srv(1, 10, 443, target1));
  // "node2" then a pointer to ".ip.quarlo.net." inside the first target.
  msg += w::record(w::pointer(12), 33,
                   w::srv(5, 0, 2052, "\x05node2" + w::pointer(static_cast<std::uint16_t>(firstTarget + 6))));
  return msg;
}

TEST(DnsReply, DecodesCompressedSrvAnswersInOrder) {
  dns::Message m;
  ASSERT_FALSE(decodeMessage(srvReply(), m));
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_EQ(m.rcode(), 0);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, kQname);
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(m.answers[0].name, kQname);
  EXPECT_EQ(m.answers[0].type, dns::kTypeSRV);
  EXPECT_EQ(m.answers[0].ttl, 300u);
  EXPECT_EQ(m.answers[0].srv.priority, 1);
  EXPECT_EQ(m.answers[0].srv.weight, 10);
  EXPECT_EQ(m.answers[0].srv.port, 443);
  EXPECT_EQ(m.answers[0].srv.target, "node1.ip.quarlo.net.");
  EXPECT_EQ(m.answers[1].srv.priority, 5);
  EXPECT_EQ(m.answers[1].srv.port, 2052);
  EXPECT_EQ(m.answers[1].srv.target, "node2.ip.quarlo.net.");
}

TEST(DnsReply, CnameBeforeTheSrvAnswersAndRootTarget) {
  std::string msg = w::header(7, 0x8180, 1, 3) + w::question(w::name(kQname));
  const std::size_t aliasAt = msg.size() + 12;
  msg += w::record(w::pointer(12), dns::kTypeCNAME, w::name("alias.quarlo.net."));
  msg +=
      w::record(w::pointer(static_cast<std::uint16_t>(aliasAt)), 33, w::srv(2, 1, 8443, w::name("edge.quarlo.net.")));
  msg += w::record(w::pointer(static_cast<std::uint16_t>(aliasAt)), 33, w::srv(1, 1, 443, w::name(".")));
  dns::Message m;
  ASSERT_FALSE(decodeMessage(msg, m));
  ASSERT_EQ(m.answers.size(), 3u);
  EXPECT_EQ(m.answers[0].type, dns::kTypeCNAME);
  EXPECT_EQ(m.answers[1].name, "alias.quarlo.net.");
  EXPECT_EQ(m.answers[1].srv.target, "edge.quarlo.net.");
  EXPECT_EQ(m.answers[2].srv.target, ".");
}

TEST(DnsReply, NameErrorWithSoaAuthority) {
  std::string msg = w::header(9, 0x8183, 1, 0, 1) + w::question(w::name(kQname));
  // Owner and mailbox point into the question's name: "_tcp" starts at 57, "quarlo" at 62.
  const std::string soa =
      w::name("ns1.quarlo.net.") + w::pointer(62) + w::u32(1) + w::u32(2) + w::u32(3) + w::u32(4) + w::u32(5);
  msg += w::record(w::pointer(57), dns::kTypeSOA, soa);
  dns::Message m;
  ASSERT_FALSE(decodeMessage(msg, m));
  EXPECT_EQ(m.rcode(), dns::kRcodeNameError);
  EXPECT_TRUE(m.answers.empty());
  ASSERT_EQ(m.authorities.size(), 1u);
  EXPECT_EQ(m.authorities[0].name, "_tcp.quarlo.net.");
}

TEST(DnsReply, PointerChainsUpTo255OctetsDecode) {
  dns::Message m;
  ASSERT_FALSE(decodeMessage(chainedQuestions(3), m));
  ASSERT_EQ(m.questions.size(), 3u);
  EXPECT_EQ(m.questions[2].name, std::string(63, 'c') + "." + std::string(63, 'b') + "." + std::string(63, 'a') + ".");
  EXPECT_TRUE(decodeMessage(chainedQuestions(4), m));  // the fourth name is 257 octets
}

TEST(DnsReply, LabelBytesAreEscapedInTheTextForm) {
  std::string msg = w::header(1, 0x8180, 0, 1) + w::record(w::name("x."), 33,
                                                           w::srv(0, 0, 1,
                                                                  std::string("\x03"
                                                                              "a.b"
                                                                              "\x02"
                                                                              "c\\"
                                                                              "\x02"
                                                                              "\x01 "
                                                                              "\x00",
                                                                              11)));
  dns::Message m;
  ASSERT_FALSE(decodeMessage(msg, m));
  EXPECT_EQ(m.answers[0].srv.target, "a\\.b.c\\\\.\\001\\032.");
}

struct Malformed {
  const char* what;
  std::string wire;
  const char* reason;
};

std::vector<Malformed> malformed() {
  const std::string hdr1 = w::header(1, 0x8180, 1, 0);
  const std::string label63 = std::string(1, 63) + std::string(63, 'a');
  return {
      {"empty", "", "message shorter than its header"},
      {"short header", std::string(11, '\0'), "message shorter than its header"},
      {"question count without question", w::header(1, 0x8180, 1, 0), "name runs past the end of the message"},
      {"question cut in its name", hdr1 + "\x05quar", "label runs past the end of the message"},
      {"question cut in its type", hdr1 + w::name("a.") + "\x00", "question runs past the end of the message"},
      {"pointer to itself", hdr1 + w::pointer(12) + w::u16(33) + w::u16(1),
       "compression pointer does not point backwards"},
      {"pointer forward", hdr1 + w::pointer(20) + w::u16(33) + w::u16(1) + w::name("a.b."),
       "compression pointer does not point backwards"},
      {"pointer cut", hdr1 + "\xC0", "compression pointer runs past the end of the message"},
      {"pointer back into its own name",
       hdr1 +
           "\x01"
           "b" +
           w::pointer(12) + w::u16(33) + w::u16(1),
       "compression pointer does not point backwards"},
      {"reserved label type",
       hdr1 +
           "\x41"
           "abc" +
           std::string(1, '\0') + w::u16(33) + w::u16(1),
       "reserved label type"},
      {"name over 255 octets",
       hdr1 + label63 + label63 + label63 + label63 + std::string(1, '\0') + w::u16(33) + w::u16(1),
       "name longer than 255 octets"},
      {"name over 255 octets through pointers", chainedQuestions(4), "name longer than 255 octets"},
      {"answer count without answer", w::header(1, 0x8180, 0, 1), "name runs past the end of the message"},
      {"answer count above the answers", w::header(1, 0x8180, 0, 2) + w::record(w::name("a."), 1, "\x01\x02\x03\x04"),
       "name runs past the end of the message"},
      {"data after the counted records", w::header(1, 0x8180, 0, 0) + w::record(w::name("a."), 1, "\x01\x02\x03\x04"),
       "data after the last record"},
      {"record header cut", w::header(1, 0x8180, 0, 1) + w::name("a.") + w::u16(33) + w::u16(1),
       "record header runs past the end of the message"},
      {"rdata longer than the message",
       w::header(1, 0x8180, 0, 1) + w::name("a.") + w::u16(33) + w::u16(1) + w::u32(1) + w::u16(40) + "\x00\x01",
       "record data runs past the end of the message"},
      {"srv rdata shorter than its fields",
       w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 33, std::string(5, '\0')), "record data too short"},
      {"srv target past its rdata",
       w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 33, w::srv(1, 1, 1, "\x05node1")) + w::name("b."),
       "name runs past its record data"},
      {"srv rdata longer than its target",
       w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 33, w::srv(1, 1, 1, w::name("b.")) + "zz"),
       "record data length does not match its content"},
      {"srv target without root", w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 33, w::srv(1, 1, 1, "")),
       "record data too short"},
      {"a record of three octets", w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 1, "\x01\x02\x03"),
       "A record data is not 4 octets"},
      {"aaaa record of four octets", w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 28, "\x01\x02\x03\x04"),
       "AAAA record data is not 16 octets"},
      {"cname with a forward pointer", w::header(1, 0x8180, 0, 1) + w::record(w::name("a."), 5, w::pointer(200)),
       "compression pointer does not point backwards"},
      {"soa without its numbers",
       w::header(1, 0x8180, 0, 0, 1) + w::record(w::name("a."), 6, w::name("b.") + w::name("c.")),
       "record data length does not match its content"},
  };
}

TEST(DnsReply, MalformedMessagesFailCleanly) {
  for (const auto& c : malformed()) {
    dns::Message m;
    m.id = 4242;
    const auto e = decodeMessage(c.wire, m);
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e->find(c.reason), std::string::npos) << c.what << ": " << *e;
    EXPECT_EQ(m.id, 4242) << c.what << ": nothing is handed on";
  }
}

TEST(DnsReply, EveryTruncationFailsAndMutationsNeverCrash) {
  const std::string good = srvReply();
  for (std::size_t n = 0; n < good.size(); ++n) {
    dns::Message m;
    EXPECT_TRUE(decodeMessage(good.substr(0, n), m)) << "prefix of " << n << " bytes";
  }
  // Random byte flips of a real reply; under the sanitizer build any out-of-bounds read fails.
  std::mt19937 rng(20240501);
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string mutated = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) mutated[rng() % mutated.size()] = static_cast<char>(rng() & 0xFF);
    dns::Message m;
    if (!decodeMessage(mutated, m)) {
      ++decoded;
      for (const auto& a : m.answers) {
        if (a.type == dns::kTypeSRV) {
          EXPECT_LE(a.srv.target.size(), 4 * 255u);  // every octet escaped at worst
        }
      }
    }
  }
  EXPECT_GT(decoded, 0u);  // harmless flips (the ID, a TTL) still decode
}

}  // namespace

namespace {

TEST(DnsUpdate, ReplacesEachSetWithADeletionAndItsRecordsInOneMessage) {
  const std::string a1("\xC6\x13\x01\x01", 4), a2("\xC6\x13\x01\x02", 4);
  auto update = dns::encodeUpdate(0x1234, "lab.test.", "Edge.lab.test",
                                  {{dns::kTypeA, 60, {a1, a2}}, {dns::kTypeAAAA, 300, {std::string(16, '\x01')}}});
  ASSERT_TRUE(update.has_value()) << update.error();
  const std::string owner = w::name("Edge.lab.test");
  const std::string expected =
      w::header(0x1234, 0x2800, 1, 0, 5) + w::question(w::name("lab.test"), dns::kTypeSOA) +
      w::record(owner, dns::kTypeA, "", dns::kClassANY, 0) + w::record(owner, dns::kTypeA, a1, dns::kClassIN, 60) +
      w::record(owner, dns::kTypeA, a2, dns::kClassIN, 60) + w::record(owner, dns::kTypeAAAA, "", dns::kClassANY, 0) +
      w::record(owner, dns::kTypeAAAA, std::string(16, '\x01'), dns::kClassIN, 300);
  EXPECT_EQ(*update, expected);
  // It decodes again: the deletions are the one form of an A record without its four octets.
  auto decoded = dns::decodeMessage(*update);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->authorities.size(), 5u);
  EXPECT_FALSE(dns::decodeMessage(w::header(1, 0x8000, 0, 1) + w::record(owner, dns::kTypeA, "", dns::kClassIN, 0)));
  EXPECT_FALSE(dns::encodeUpdate(1, "lab..test", "a.lab.test", {}).has_value());
  EXPECT_FALSE(dns::encodeUpdate(1, "lab.test", std::string(64, 'a') + ".lab.test", {}).has_value());
}

TEST(DnsTsigRecord, FieldsAreReadAndEveryLengthIsChecked) {
  const std::string key = w::name("k");
  const std::string algorithm = w::name("hmac-sha256");
  const auto rdata = [&](std::uint16_t macSize, const std::string& mac, std::uint16_t otherSize,
                         const std::string& other) {
    return algorithm + w::u16(0x0001) + w::u32(0x02030405) + w::u16(300) + w::u16(macSize) + mac + w::u16(0xABCD) +
           w::u16(18) + w::u16(otherSize) + other;
  };
  const std::string head = w::header(0xABCD, 0x8000, 0, 0, 0, 1);
  auto good = dns::decodeMessage(head + w::record(key, dns::kTypeTSIG,
                                                  rdata(3, "mac", 6, std::string("\x00\x01\x02\x03\x04\x05", 6)),
                                                  dns::kClassANY, 0));
  ASSERT_TRUE(good.has_value()) << good.error();
  const auto& t = good->additionals.at(0);
  EXPECT_EQ(t.offset, 12u);
  EXPECT_EQ(t.tsig.algorithm, "hmac-sha256.");
  EXPECT_EQ(t.tsig.timeSigned, 0x000102030405u);
  EXPECT_EQ(t.tsig.fudge, 300);
  EXPECT_EQ(t.tsig.mac, "mac");
  EXPECT_EQ(t.tsig.originalId, 0xABCD);
  EXPECT_EQ(t.tsig.error, 18);
  EXPECT_EQ(t.tsig.other.size(), 6u);
  for (const std::string& bad : {rdata(4, "mac", 0, ""), rdata(3, "mac", 1, ""), rdata(3, "mac", 0, "x"),
                                 algorithm + w::u16(0), std::string()}) {
    EXPECT_FALSE(dns::decodeMessage(head + w::record(key, dns::kTypeTSIG, bad, dns::kClassANY, 0))) << bad.size();
  }
}

TEST(DnsNames, UpdatableNamesAndZones) {
  for (const char* good : {"edge.lab.test", "edge.lab.test.", "_srv-1.x", "A"}) EXPECT_TRUE(dns::isUpdatableName(good));
  for (const char* bad : {"", ".", "a..b", "a b", "*.x", "a/b", "é.x"}) EXPECT_FALSE(dns::isUpdatableName(bad)) << bad;
  EXPECT_TRUE(dns::inZone("edge.lab.test", "lab.test."));
  EXPECT_TRUE(dns::inZone("LAB.test.", "lab.TEST"));
  EXPECT_TRUE(dns::inZone("a.b", "."));
  EXPECT_FALSE(dns::inZone("edge.xlab.test", "lab.test"));
  EXPECT_FALSE(dns::inZone("lab.test", "edge.lab.test"));
}

}  // namespace
