// The lab's DNS answers, read back with glibc's own decoder (libresolv), as quarlo reads them.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/zone.hpp"

namespace quarlo::lab::dns {
namespace {

std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type, std::uint16_t id = 0x1234) {
  std::vector<std::uint8_t> q = *encodeName(name);
  const std::uint8_t header[12] = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  q.insert(q.begin(), header, header + 12);
  for (std::uint8_t b :
       {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), std::uint8_t{0}, std::uint8_t{1}})
    q.push_back(b);
  return q;
}

struct Srv {
  unsigned priority, weight, port;
  std::string target;
  bool operator==(const Srv&) const = default;
};

struct Decoded {
  int rcode = -1;
  bool truncated = false;
  int id = -1;
  std::vector<Srv> srv;
  std::vector<std::string> addresses;
};

// Decodes a reply with ns_initparse/ns_parserr; nothing when glibc refuses it.
std::optional<Decoded> decode(const std::vector<std::uint8_t>& reply) {
  ns_msg msg;
  if (ns_initparse(reply.data(), static_cast<int>(reply.size()), &msg) != 0) return std::nullopt;
  Decoded d;
  d.rcode = ns_msg_getflag(msg, ns_f_rcode);
  d.truncated = ns_msg_getflag(msg, ns_f_tc);
  d.id = ns_msg_id(msg);
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return std::nullopt;
    const unsigned char* rd = ns_rr_rdata(rr);
    if (ns_rr_type(rr) == ns_t_srv) {
      char target[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) return std::nullopt;
      d.srv.push_back({ns_get16(rd), ns_get16(rd + 2), ns_get16(rd + 4), target});
    } else if (ns_rr_type(rr) == ns_t_a || ns_rr_type(rr) == ns_t_aaaa) {
      char text[64];
      inet_ntop(ns_rr_type(rr) == ns_t_a ? AF_INET : AF_INET6, rd, text, sizeof text);
      d.addresses.push_back(text);
    }
  }
  return d;
}

Zone labZone() {
  Zone z;
  std::string error;
  EXPECT_TRUE(z.addSrv("_quarlo-x._tcp.lab.test", 1, 10, 443, "api1.ip.lab.test.", error)) << error;
  EXPECT_TRUE(z.addSrv("_quarlo-x._tcp.lab.test", 10, 5, 2052, "api2.ip.lab.test.", error)) << error;
  EXPECT_TRUE(z.addAddress("api1.lab.test", "198.19.0.10", error)) << error;
  EXPECT_TRUE(z.addAddress("api1.lab.test", "2001:2::10", error)) << error;
  return z;
}

TEST(DnsZone, AnswersReadBackWithGlibcsDecoder) {
  const Zone z = labZone();
  auto reply = z.answer(query("_QUARLO-x._tcp.Lab.Test.", SRV).data(), query("_QUARLO-x._tcp.Lab.Test.", SRV).size(),
                        Modes{}, 512);
  ASSERT_TRUE(reply);
  auto d = decode(*reply);
  ASSERT_TRUE(d) << "glibc refused the reply";
  EXPECT_EQ(d->id, 0x1234);
  EXPECT_EQ(d->rcode, ns_r_noerror);
  EXPECT_EQ(d->srv, (std::vector<Srv>{{1, 10, 443, "api1.ip.lab.test"}, {10, 5, 2052, "api2.ip.lab.test"}}));

  const auto a = query("api1.lab.test", A), aaaa = query("api1.lab.test", AAAA);
  EXPECT_EQ(decode(*z.answer(a.data(), a.size(), Modes{}, 512))->addresses, std::vector<std::string>{"198.19.0.10"});
  EXPECT_EQ(decode(*z.answer(aaaa.data(), aaaa.size(), Modes{}, 512))->addresses,
            std::vector<std::string>{"2001:2::10"});
}

TEST(DnsZone, UnknownNamesAndMissingTypes) {
  const Zone z = labZone();
  const auto unknown = query("nothing.lab.test", A);
  auto d = decode(*z.answer(unknown.data(), unknown.size(), Modes{}, 512));
  EXPECT_EQ(d->rcode, ns_r_nxdomain);
  // A name that exists without the asked type: no error, no answer (what a resolver calls NODATA).
  const auto noSrv = query("api1.lab.test", SRV);
  d = decode(*z.answer(noSrv.data(), noSrv.size(), Modes{}, 512));
  EXPECT_EQ(d->rcode, ns_r_noerror);
  EXPECT_TRUE(d->srv.empty());
}

TEST(DnsZone, TooBigForUdpIsTruncatedSoTheResolverAsksOverTcp) {
  Zone z;
  std::string error;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(
        z.addSrv("_big._tcp.lab.test", 1, 1, 443, "instance-number-" + std::to_string(i) + ".ip.lab.test.", error));
  const auto q = query("_big._tcp.lab.test", SRV);
  auto udp = decode(*z.answer(q.data(), q.size(), Modes{}, 512));
  EXPECT_TRUE(udp->truncated);
  EXPECT_TRUE(udp->srv.empty());
  auto tcp = decode(*z.answer(q.data(), q.size(), Modes{}, 65535));
  EXPECT_FALSE(tcp->truncated);
  EXPECT_EQ(tcp->srv.size(), 20u);
}

TEST(DnsZone, FailureModesApplyToSrvAndOtherQueriesSeparately) {
  const Zone z = labZone();
  const auto srv = query("_quarlo-x._tcp.lab.test", SRV), host = query("api1.lab.test", A);
  struct Case {
    Mode mode;
    int rcode;  // -1: no reply; -2: a reply glibc refuses
  };
  for (const Case c :
       {Case{Mode::ServFail, ns_r_servfail}, Case{Mode::NxDomain, ns_r_nxdomain}, Case{Mode::Refused, ns_r_refused},
        Case{Mode::Empty, ns_r_noerror}, Case{Mode::Silent, -1}, Case{Mode::Garbage, -2}}) {
    SCOPED_TRACE(c.rcode);
    auto reply = z.answer(srv.data(), srv.size(), Modes{c.mode, Mode::Ok}, 512);
    if (c.rcode == -1) {
      EXPECT_FALSE(reply);
    } else if (c.rcode == -2) {
      EXPECT_FALSE(decode(*reply));
    } else {
      EXPECT_EQ(decode(*reply)->rcode, c.rcode);
      EXPECT_TRUE(decode(*reply)->srv.empty());
    }
    // The host names still resolve: only the SRV lookup fails.
    EXPECT_EQ(decode(*z.answer(host.data(), host.size(), Modes{c.mode, Mode::Ok}, 512))->addresses.size(), 1u);
  }
}

TEST(DnsZone, MalformedQueriesGetFormErrOrNothing) {
  const Zone z = labZone();
  const auto good = query("api1.lab.test", A);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool formErr;  // else: no reply at all
  };
  auto withName = [&](std::vector<std::uint8_t> name) {
    name.insert(name.begin(), good.begin(), good.begin() + 12);
    return name;
  };
  std::vector<std::uint8_t> response = good;
  response[2] |= 0x80;
  std::vector<std::uint8_t> twoQuestions = good;
  twoQuestions[5] = 2;
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 11), false},
      {"a response, not a query", response, false},
      {"two questions", twoQuestions, true},
      {"a label running off the end", withName({5, 'a', 'b'}), true},
      {"a pointer to itself", withName({0xC0, 12, 0, 1, 0, 1}), true},
      {"a pointer forward", withName({0xC0, 40, 0, 1, 0, 1}), true},
      {"a reserved label type", withName({0x80, 'a', 0, 0, 1, 0, 1}), true},
      {"no type and class", withName({1, 'a', 0}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = z.answer(c.bytes.data(), c.bytes.size(), Modes{}, 512);
    ASSERT_EQ(reply.has_value(), c.formErr);
    if (c.formErr) {
      EXPECT_EQ(decode(*reply)->rcode, ns_r_formerr);
    }
  }
}

TEST(DnsZone, NamesThatCannotBeEncodedAreRefused) {
  EXPECT_EQ(encodeName("."), (std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(encodeName(std::string(64, 'a') + ".test"));
  EXPECT_FALSE(encodeName("a..test"));
  std::string long255;
  for (int i = 0; i < 64; ++i) long255 += "abc.";
  EXPECT_FALSE(encodeName(long255 + "test"));
  Zone z;
  std::string error;
  EXPECT_FALSE(z.addAddress("host.test", "not-an-address", error));
  EXPECT_FALSE(z.addSrv("_s._tcp.test", 1, 1, 1, "bad..target.", error));
}

}  // namespace
}  // namespace quarlo::lab::dns
