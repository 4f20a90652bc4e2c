#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "menu/input.hpp"

using namespace quarlo::menu;

namespace {

struct Typed {
  const char* what;
  std::string input;
  std::optional<Filter> expect;
  std::string leftUnread;  // what the next reader of the stream would get
};

Filter filter(std::int64_t asn, std::int64_t port, std::string iata) { return Filter{asn, port, std::move(iata)}; }

TEST(ReadFilter, FollowsTheIntIntWordRules) {
  const Typed cases[] = {
      {"open filter", "0 0 0\n", filter(0, 0, "0"), "\n"},
      {"ends at end of input", "64500 443 HKG", filter(64500, 443, "HKG"), ""},
      {"signs and mixed blanks", " \t+64500\t -443   HKG\n", filter(64500, -443, "HKG"), "\n"},
      {"rest of the line stays", "1 2 LAX more words\nnext line", filter(1, 2, "LAX"), " more words\nnext line"},
      {"tab between the items", "1\t2\tabc\n", filter(1, 2, "abc"), "\n"},
      {"CRLF line", "13335 443 SJC\r\n", filter(13335, 443, "SJC"), "\r\n"},
      {"leading zeros", "0000000000000000000000000000000000000001 080 0\n", filter(1, 80, "0"), "\n"},
      {"64-bit extremes", "9223372036854775807 -9223372036854775808 X", filter(INT64_MAX, INT64_MIN, "X"), ""},
      {"word of raw bytes", std::string("0 0 \xE4\xB8\xAD\x01\x7F") + "\n", filter(0, 0, "\xE4\xB8\xAD\x01\x7F"), "\n"},
      {"word missing", "64500 443\n", std::nullopt, ""},
      {"word missing at end of input", "64500 443", std::nullopt, ""},
      {"blank line first", "\n0 0 0\n", std::nullopt, ""},
      {"line break between numbers", "0\n0 0\n", std::nullopt, ""},
      {"CR LF before the word", "0 0\r\nHKG\n", std::nullopt, ""},
      {"letters first", "AS13335 443 HKG\n", std::nullopt, ""},
      {"letters for the port", "13335 https HKG\n", std::nullopt, ""},
      {"letters glued to the first number", "12abc 1 X\n", std::nullopt, ""},
      // Each item ends at a blank: a word glued to the port, or a sign glued to the ASN, is not two items.
      {"word glued to the port", "13335 443HKG\n", std::nullopt, ""},
      {"number glued to the ASN", "5-3 HKG\n", std::nullopt, ""},
      {"line break ends the port", "13335 443\nHKG\n", std::nullopt, ""},
      {"sign alone", "- 1 X\n", std::nullopt, ""},
      {"two signs", "--1 1 X\n", std::nullopt, ""},
      {"past the 64-bit range", "9223372036854775808 0 X\n", std::nullopt, ""},
      {"below the 64-bit range", "0 -9223372036854775809 X\n", std::nullopt, ""},
      {"empty input", "", std::nullopt, ""},
      {"binary input", std::string("\x00\x01\x02 0 0", 7), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.input);
    const auto got = readFilter(in);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    EXPECT_EQ(got->asn, c.expect->asn);
    EXPECT_EQ(got->port, c.expect->port);
    EXPECT_EQ(got->iata, c.expect->iata);
    std::string rest(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(rest, c.leftUnread);
  }
}

// A stream that never ends, repeating one text, and counts what was taken from it.
class EndlessInput : public std::streambuf {
 public:
  EndlessInput(std::string prefix, std::string repeat) : prefix_(std::move(prefix)), repeat_(std::move(repeat)) {}
  std::size_t served() const { return served_; }

 protected:
  int_type underflow() override {
    chunk_ = served_ == 0 ? prefix_ : std::string();
    while (chunk_.size() < 1024) chunk_ += repeat_;
    served_ += chunk_.size();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string prefix_, repeat_, chunk_;
  std::size_t served_ = 0;
};

// Endless zeros, blanks or one endless word would keep a plain reader busy for ever.
TEST(ReadFilter, EndlessInputIsRefusedAfterABoundedRead) {
  const std::pair<std::string, std::string> streams[] = {{"", "0"}, {"", " "}, {"1 2 ", "A"}, {"", "\t+"}};
  for (const auto& [prefix, repeat] : streams) {
    SCOPED_TRACE("repeating \"" + repeat + "\"");
    EndlessInput source(prefix, repeat);
    std::istream in(&source);
    EXPECT_FALSE(readFilter(in));
    EXPECT_LE(source.served(), kMaxInputBytes + 2048);
  }
}

TEST(ReadFilter, ALongButFiniteLineIsReadWithinTheBound) {
  std::string line = "1" + std::string(1000, ' ') + "2 " + std::string(2000, 'Z') + "\n";
  std::istringstream in(line);
  auto got = readFilter(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->iata, std::string(2000, 'Z'));
}

}  // namespace
