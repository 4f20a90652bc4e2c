#include "model/ranges.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>

#include "memory.hpp"

using namespace quarlo::model;

namespace {

AddressBlock block(const std::string& text, int prefix) {
  AddressBlock b;
  b.v6 = text.find(':') != std::string::npos;
  EXPECT_EQ(inet_pton(b.v6 ? AF_INET6 : AF_INET, text.c_str(), b.bytes.data()), 1) << text;
  b.prefix = prefix;
  return b;
}

std::vector<std::string> sample(const AddressBlock& b, std::int64_t perBlock, std::uint64_t seed = 7,
                                std::size_t stopAfter = SIZE_MAX) {
  std::vector<std::string> out;
  sampleBlock(b, perBlock, seed, [&](const std::array<std::uint8_t, 16>& bytes) {
    out.push_back(addressText(bytes, b.v6));
    return out.size() < stopAfter;
  });
  return out;
}

// The last byte of an IPv4 address, and its third.
int lastOctet(const std::string& ip) { return std::stoi(ip.substr(ip.rfind('.') + 1)); }
int thirdOctet(const std::string& ip) {
  const auto end = ip.rfind('.');
  const auto start = ip.rfind('.', end - 1) + 1;
  return std::stoi(ip.substr(start, end - start));
}

AddressList read(const std::string& text, ListSettings settings = {}) {
  std::istringstream in(text);
  return readAddressList(in, settings);
}

std::string describe(const std::vector<quarlo::model::IpInfo>& list) {
  std::string out;
  for (const auto& c : list)
    out += c.IP + " " + std::to_string(c.Port) + (c.Tls ? " tls" : " plain") + " " + std::to_string(c.Asn) + "\n";
  return out;
}

// A list of `lines` lines made as it is read, so the test itself holds none of it. It notes the
// most heap the program held while it was read.
class GeneratedList : public std::streambuf {
 public:
  explicit GeneratedList(std::size_t lines) : lines_(lines) {}
  std::size_t peakHeap() const { return peak_; }

 protected:
  int_type underflow() override {
    if (next_ == lines_) return traits_type::eof();
    if (next_ % 1024 == 0) peak_ = std::max(peak_, quarlo::test::heapInUseBytes());
    // A thousand distinct /26 blocks over and over.
    const auto n = next_ % 1000;
    const int size = std::snprintf(line_, sizeof line_, "172.16.%zu.%zu/26 tls # line %zu\n", n / 4, n % 4 * 64, next_);
    ++next_;
    setg(line_, line_, line_ + size);
    return traits_type::to_int_type(line_[0]);
  }

 private:
  std::size_t lines_;
  std::size_t next_ = 0;
  std::size_t peak_ = 0;
  char line_[64];
};

// A list whose reading fails after its first line.
class FailingList : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("read error");
    served_ = true;
    setg(line_, line_, line_ + sizeof line_ - 1);
    return traits_type::to_int_type(line_[0]);
  }

 private:
  char line_[10] = "192.0.2.1";
  bool served_ = false;
};

}  // namespace

TEST(Ranges, TlsPortTable) {
  for (auto port : kTlsPorts) EXPECT_TRUE(isTlsPort(port)) << port;
  for (auto port : kPlainPorts) EXPECT_FALSE(isTlsPort(port)) << port;
  for (std::int64_t port : {0, 1, 9999, 65535, -443}) EXPECT_FALSE(isTlsPort(port)) << port;
}

TEST(Ranges, WellFormedLines) {
  struct Case {
    std::string line;
    std::string address;  // empty: a line with no entry
    int prefix;
    std::int64_t port;
    std::optional<bool> tls;
    std::int64_t asn;
  };
  const Case cases[] = {
      {"", "", 0, 0, {}, 0},
      {"   \t ", "", 0, 0, {}, 0},
      {"# 198.51.100.7", "", 0, 0, {}, 0},
      {"  # a comment", "", 0, 0, {}, 0},
      {"198.51.100.7", "198.51.100.7", 32, 0, {}, 0},
      {"198.51.100.7\r", "198.51.100.7", 32, 0, {}, 0},
      {"198.51.100.7#edge", "198.51.100.7", 32, 0, {}, 0},
      {"198.51.100.7:2053", "198.51.100.7", 32, 2053, {}, 0},
      {"198.51.100.7:65535 plain", "198.51.100.7", 32, 65535, false, 0},
      {"[2001:db8::1]:8443", "2001:db8::1", 128, 8443, {}, 0},
      {"[2001:db8::1]", "2001:db8::1", 128, 0, {}, 0},
      {"2001:0DB8:0:0::1", "2001:db8::1", 128, 0, {}, 0},
      {"2001:db8::1:443", "2001:db8::1:443", 128, 0, {}, 0},  // a bare IPv6 address has no port
      {"\t198.51.100.0/24  TLS\tasn=13335 # published", "198.51.100.0", 24, 0, true, 13335},
      {"2001:db8::/32 plain", "2001:db8::", 32, 0, false, 0},
      {"0.0.0.0/0", "0.0.0.0", 0, 0, {}, 0},
      {"10.0.0.0/008", "10.0.0.0", 8, 0, {}, 0},
      {"192.0.2.9/32 Asn=4294967295", "192.0.2.9", 32, 0, {}, 4294967295},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parseListLine(c.line);
    ASSERT_TRUE(parsed) << parsed.error();
    if (c.address.empty()) {
      EXPECT_FALSE(*parsed);
      continue;
    }
    ASSERT_TRUE(*parsed);
    const ListLine& l = **parsed;
    EXPECT_EQ(addressText(l.block.bytes, l.block.v6), c.address);
    EXPECT_EQ(l.block.prefix, c.prefix);
    EXPECT_EQ(l.port, c.port);
    EXPECT_EQ(l.tls, c.tls);
    EXPECT_EQ(l.asn, c.asn);
  }
}

TEST(Ranges, MalformedLinesSayWhy) {
  struct Case {
    std::string line;
    std::string reason;  // a part of it
  };
  const Case cases[] = {
      {"198.51.100", "\"198.51.100\" is not an address, address:port or CIDR block"},
      {"198.51.100.07", "is not an address"},
      {"speed.example.com", "is not an address"},
      {"fe80::1%eth0", "is not an address"},
      {"[198.51.100.7]:443", "is not an address"},
      {"[2001:db8::1]443", "is not an address"},
      {"[2001:db8::1", "is not an address"},
      {std::string("198.51.100.7\0x", 14), "is not an address"},
      {"198.51.100.7:0", "\"198.51.100.7:0\": the port is not a number from 1 to 65535"},
      {"198.51.100.7:65536", "the port is not a number"},
      {"198.51.100.7:", "the port is not a number"},
      {"198.51.100.7:+80", "the port is not a number"},
      {"[2001:db8::1]:", "the port is not a number"},
      {"198.51.100.0/33", "the prefix length is not a number from 0 to 32"},
      {"2001:db8::/129", "the prefix length is not a number from 0 to 128"},
      {"198.51.100.0/", "the prefix length"},
      {"198.51.100.0/ 24", "the prefix length"},
      {"198.51.100.0/0024", "the prefix length"},
      {"198.51.100.7/24", "has address bits set past its prefix: the block starts at 198.51.100.0"},
      {"2001:db8::1/32", "the block starts at 2001:db8::"},
      {"198.51.100.7:443/24", "is not an address"},
      {"198.51.100.7 tls plain", "tls or plain is given more than once"},
      {"198.51.100.7 tls tls", "given more than once"},
      {"198.51.100.7 asn=1 asn=2", "asn= is given more than once"},
      {"198.51.100.7 asn=0", "the AS number is not a number from 1 to 4294967295"},
      {"198.51.100.7 asn=4294967296", "the AS number"},
      {"198.51.100.7 asn=-5", "the AS number"},
      {"198.51.100.7 asn=", "the AS number"},
      {"198.51.100.7 fast", "unknown word \"fast\""},
      {"198.51.100.7 443", "unknown word \"443\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parseListLine(c.line);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
  }
  // A long word is cut in the reason.
  auto parsed = parseListLine(std::string(500, 'x'));
  ASSERT_FALSE(parsed);
  EXPECT_LT(parsed.error().size(), 150u) << parsed.error();
}

TEST(Ranges, SampleSizesPerBlock) {
  struct Case {
    std::string address;
    int prefix;
    std::int64_t perBlock;
    std::size_t count;
  };
  const Case cases[] = {
      {"192.0.2.9", 32, 5, 1},       // one address: itself
      {"192.0.2.8", 31, 5, 2},       // a point-to-point pair: both
      {"192.0.2.8", 30, 5, 2},       // .8 and .11 are network and broadcast
      {"192.0.2.0", 24, 1, 1},       //
      {"192.0.2.0", 24, 254, 254},   // every host
      {"192.0.2.0", 24, 1000, 254},  //
      {"10.0.0.0", 16, 2, 512},      // per /24
      {"10.0.0.0", 8, 1, 65536},     //
      {"2001:db8::", 48, 3, 3},      //
      {"2001:db8::", 46, 1, 4},      // per /48
      {"2001:db8::", 126, 10, 2},    //
      {"2001:db8::1", 128, 10, 1},   //
      {"2001:db8:0:1::", 64, 5, 5},  // a block inside one /48
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.prefix) + " x" + std::to_string(c.perBlock));
    const auto got = sample(block(c.address, c.prefix), c.perBlock);
    EXPECT_EQ(got.size(), c.count);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "no address twice";
  }
}

TEST(Ranges, SampleNeverTakesTheEdgesOfAUnit) {
  // Every host of a /22 at 254 per /24: exactly .1 to .254 of each.
  const auto all = sample(block("198.51.100.0", 22), 254);
  ASSERT_EQ(all.size(), 4u * 254);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(thirdOctet(all[i]), 100 + static_cast<int>(i / 254));
    EXPECT_EQ(lastOctet(all[i]), 1 + static_cast<int>(i % 254));
  }
  // Small counts over many seeds never land on .0 or .255.
  for (std::uint64_t seed = 0; seed < 200; ++seed)
    for (const auto& ip : sample(block("198.51.100.0", 24), 2, seed)) {
      EXPECT_NE(lastOctet(ip), 0) << seed;
      EXPECT_NE(lastOctet(ip), 255) << seed;
    }
  EXPECT_EQ(sample(block("192.0.2.8", 30), 5), (std::vector<std::string>{"192.0.2.9", "192.0.2.10"}));
  EXPECT_EQ(sample(block("2001:db8::", 126), 5), (std::vector<std::string>{"2001:db8::1", "2001:db8::2"}));
}

TEST(Ranges, SampleSpreadsOverTheBlock) {
  // Four per /24: one from each quarter of .1 to .254, in ascending order.
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const auto got = sample(block("203.0.113.0", 24), 4, seed);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      const int octet = lastOctet(got[static_cast<std::size_t>(i)]);
      EXPECT_GE(octet, 1 + i * 254 / 4) << seed;
      EXPECT_LT(octet, 1 + (i + 1) * 254 / 4) << seed;
    }
  }
  // One per /48 of a /44: sixteen addresses, one in each /48.
  const auto v6 = sample(block("2001:db8::", 44), 1);
  ASSERT_EQ(v6.size(), 16u);
  for (std::size_t i = 0; i < v6.size(); ++i) {
    const auto b = block(v6[i], 128);
    EXPECT_EQ((b.bytes[4] << 8 | b.bytes[5]), static_cast<int>(i)) << v6[i];
    EXPECT_EQ(b.bytes[3], 0xb8);
  }
}

TEST(Ranges, SampleDependsOnSeedAndBlockOnly) {
  const auto wide = block("10.20.0.0", 16);
  EXPECT_EQ(sample(wide, 1, 42), sample(wide, 1, 42));
  EXPECT_NE(sample(wide, 1, 42), sample(wide, 1, 43));
  // A /24 gives the same addresses alone as inside the /16 that holds it.
  const auto inner = sample(block("10.20.77.0", 24), 3, 42);
  const auto outer = sample(wide, 3, 42);
  std::vector<std::string> outerPart;
  for (const auto& ip : outer)
    if (thirdOctet(ip) == 77) outerPart.push_back(ip);
  EXPECT_EQ(inner, outerPart);
}

TEST(Ranges, SampleStopsWhenTold) {
  // The whole IPv6 space has 2^48 units: stopping must end it at once.
  EXPECT_EQ(sample(block("::", 0), 1, 7, 3).size(), 3u);
  EXPECT_EQ(sample(block("0.0.0.0", 0), 1, 7, 1).size(), 1u);
}

TEST(Ranges, ListGivesEachCandidateOnce) {
  const std::string list =
      "\xEF\xBB\xBF# edges found last week\r\n"
      "198.51.100.7\r\n"
      "198.51.100.7:443          # the same as the line above\n"
      "198.51.100.7:80\n"
      "198.51.100.8:80 tls asn=13335\n"
      "\n"
      "203.0.113.9:2053\n"
      "203.0.113.9:8880\n"
      "[2001:db8::1]:2096\n"
      "2001:db8::1\n"
      "2001:0db8::0001            # the one above again\n"
      "192.0.2.8/30 plain\n"
      "192.0.2.9\n"
      "   \t\n";
  ListSettings settings;
  settings.sample = 2;
  const auto got = read(list, settings);
  EXPECT_EQ(got.errorCount, 0u);
  EXPECT_EQ(describe(got.candidates),
            "198.51.100.7 443 tls 0\n"
            "198.51.100.7 80 plain 0\n"
            "198.51.100.8 80 tls 13335\n"
            "203.0.113.9 2053 tls 0\n"
            "203.0.113.9 8880 plain 0\n"
            "2001:db8::1 2096 tls 0\n"
            "2001:db8::1 443 tls 0\n"
            "192.0.2.9 443 plain 0\n"
            "192.0.2.10 443 plain 0\n");
}

TEST(Ranges, PortOfLinesThatNameNone) {
  ListSettings settings;
  settings.port = 8080;
  EXPECT_EQ(describe(read("192.0.2.1\n192.0.2.2:2083\n192.0.2.3 tls\n", settings).candidates),
            "192.0.2.1 8080 plain 0\n192.0.2.2 2083 tls 0\n192.0.2.3 8080 tls 0\n");
}

TEST(Ranges, EveryPortOfTheSetForLinesThatNameNone) {
  ListSettings settings;
  settings.ports = {443, 80};
  // A line's own port or its tls/plain word still rules; an address and port met twice is kept once.
  EXPECT_EQ(describe(read("192.0.2.1\n192.0.2.2:2083\n192.0.2.3 plain\n192.0.2.1:80\n", settings).candidates),
            "192.0.2.1 443 tls 0\n192.0.2.1 80 plain 0\n192.0.2.2 2083 tls 0\n192.0.2.3 443 plain 0\n"
            "192.0.2.3 80 plain 0\n");
}

TEST(Ranges, RefusedLinesAreCountedWithTheirNumbers) {
  ListSettings settings;
  settings.refuse = [](const ListLine& line) -> std::optional<std::string> {
    if (line.asn == 0) return "no AS number";
    return std::nullopt;
  };
  const auto got = read("192.0.2.1 asn=1\n# comment\n192.0.2.2\nbad line\n192.0.2.3\n192.0.2.4 asn=2\n", settings);
  EXPECT_EQ(got.errorCount, 3u);
  ASSERT_EQ(got.errors.size(), 3u);
  EXPECT_EQ(got.errors[0].line, 3u);
  EXPECT_EQ(got.errors[0].reason, "no AS number");
  EXPECT_EQ(got.errors[1].line, 4u);
  EXPECT_EQ(got.errors[2].line, 5u);
}

TEST(Ranges, ListSampleIsTheSameOnEveryRead) {
  ListSettings settings;
  settings.sample = 3;
  settings.seed = 99;
  const std::string list = "10.1.0.0/20\n2001:db8::/47\n";
  const auto first = read(list, settings);
  EXPECT_EQ(first.candidates.size(), 16u * 3 + 2 * 3);
  EXPECT_EQ(describe(first.candidates), describe(read(list, settings).candidates));
}

TEST(Ranges, EmptyLists) {
  for (const std::string list : {"", "\n\n", "# nothing yet\n   \n", "\xEF\xBB\xBF"}) {
    const auto got = read(list);
    EXPECT_TRUE(got.candidates.empty());
    EXPECT_EQ(got.errorCount, 0u);
  }
}

TEST(Ranges, MalformedLinesAreNamedByNumber) {
  const auto got = read(
      "192.0.2.1\n"
      "192.0.2.300\n"
      "# fine\n"
      "192.0.2.2 fast\n"
      "192.0.2.3\n");
  ASSERT_EQ(got.errorCount, 2u);
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_EQ(got.errors[0].line, 2u);
  EXPECT_NE(got.errors[0].reason.find("192.0.2.300"), std::string::npos);
  EXPECT_EQ(got.errors[1].line, 4u);
  EXPECT_NE(got.errors[1].reason.find("fast"), std::string::npos);
}

TEST(Ranges, OnlyTheFirstFewMalformedLinesAreKept) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += i % 4 == 0 ? "bad\n" : "192.0.2.1\n";
  const auto got = read(list);
  EXPECT_EQ(got.errorCount, 10u);
  ASSERT_EQ(got.errors.size(), kListedErrors);
  for (std::size_t i = 0; i < kListedErrors; ++i) EXPECT_EQ(got.errors[i].line, 1 + 4 * i);
}

TEST(Ranges, LongLineIsOneMalformedLine) {
  const std::string exact(kMaxListLineBytes - 11, ' ');
  const auto got = read("192.0.2.1 " + exact + "\n" + std::string(100000, '1') + "\n192.0.2.2\nnope\n");
  EXPECT_EQ(got.errorCount, 2u);
  ASSERT_EQ(got.errors.size(), 2u);
  EXPECT_EQ(got.errors[0].line, 2u);
  EXPECT_EQ(got.errors[0].reason, "the line is longer than 1024 bytes");
  EXPECT_EQ(got.errors[1].line, 4u);
}

TEST(Ranges, ListTooLargeIsRefused) {
  ListSettings settings;
  settings.maxCandidates = 100;
  auto got = read("192.0.2.1\n10.0.0.0/16\n192.0.2.2\n", settings);
  ASSERT_EQ(got.errorCount, 1u);
  EXPECT_EQ(got.errors[0].line, 2u);
  EXPECT_NE(got.errors[0].reason.find("more than 100 addresses"), std::string::npos) << got.errors[0].reason;

  // Overlapping ranges over and over: few candidates, but too much work.
  std::string list;
  for (int i = 0; i < 20; ++i) list += "10.0.0.0/26\n";
  settings.sample = 254;
  got = read(list, settings);
  ASSERT_EQ(got.errorCount, 1u);
  EXPECT_EQ(got.errors[0].line, 13u);  // 62 a line, 800 in all
  EXPECT_NE(got.errors[0].reason.find("remove overlapping ranges"), std::string::npos) << got.errors[0].reason;
}

TEST(Ranges, ReadErrorIsMalformedInput) {
  FailingList failing;
  std::istream in(&failing);
  const auto got = readAddressList(in, {});
  ASSERT_EQ(got.errorCount, 1u);
  EXPECT_EQ(got.errors[0].line, 2u);
  EXPECT_EQ(got.errors[0].reason, "the list could not be read to its end");
}

TEST(Ranges, MillionsOfLinesInBoundedMemory) {
  // A million lines (some 35 MB) give a thousand candidates, and cost only those.
  GeneratedList generated(1'000'000);
  std::istream in(&generated);
  const std::size_t before = quarlo::test::heapInUseBytes();
  const auto got = readAddressList(in, {});
  EXPECT_EQ(got.errorCount, 0u);
  EXPECT_EQ(got.candidates.size(), 1000u);
  EXPECT_LT(generated.peakHeap() - std::min(before, generated.peakHeap()), 2u << 20) << generated.peakHeap() - before;
}
