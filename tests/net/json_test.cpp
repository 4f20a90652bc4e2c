#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "net/json.hpp"

using namespace quarlo::net;
namespace bj = boost::json;

namespace {

struct Record {
  std::string ip;
  std::int64_t port = 0;
  bool tls = false;
  double lat = 0;
  Time created;
};

// Parses into `out` when the text is JSON.
quarlo::Status parse(std::string_view text, bj::value& out) {
  auto v = json::parse(text);
  if (!v) return v.failure();
  out = std::move(*v);
  return {};
}

quarlo::Status decodeRecord(std::string_view text, Record& r) {
  bj::value v;
  if (auto parsed = parse(text, v); !parsed) return parsed;
  return json::Fields()
      .add("ip", r.ip)
      .add("port", r.port)
      .add("tls", r.tls)
      .add("lat", r.lat)
      .add("CreatedAt", r.created)
      .decode(v);
}

TEST(JsonDecode, MatchesKeysExactlyThenIgnoringCase) {
  Record r;
  ASSERT_TRUE(decodeRecord(
      R"({"IP":"1.2.3.4","Port":443,"TLS":true,"LAT":1.5,"createdat":"2024-01-02T03:04:05Z","extra":[1,{}]})", r));
  EXPECT_EQ(r.ip, "1.2.3.4");
  EXPECT_EQ(r.port, 443);
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.lat, 1.5);
  EXPECT_EQ(formatRfc3339(r.created), "2024-01-02T03:04:05Z");
}

TEST(JsonDecode, NullAndMissingLeaveFieldsAlone) {
  Record r;
  r.ip = "keep";
  ASSERT_TRUE(decodeRecord(R"({"ip":null,"port":null,"CreatedAt":null})", r));
  EXPECT_EQ(r.ip, "keep");
  EXPECT_EQ(r.port, 0);
  EXPECT_TRUE(r.created.isZero());
  ASSERT_TRUE(decodeRecord("null", r));
  ASSERT_TRUE(decodeRecord(" \n{}\t", r));
}

TEST(JsonDecode, WholeBodyFailsOnAnyViolation) {
  const char* bad[] = {
      R"({"port":"443"})",  // string for an integer
      R"({"port":1.5})",    // fraction
      R"({"port":1e2})",    // exponent
      R"({"port":1.0})",
      R"({"port":9223372036854775808})",  // past int64
      R"({"port":-9223372036854775809})",
      R"({"port":99999999999999999999999})",
      R"({"lat":2e9242})",  // past the range of a double
      R"({"tls":"true"})",
      R"({"tls":1})",
      R"({"ip":5})",
      R"({"lat":"1"})",
      R"({"CreatedAt":12})",
      R"({"CreatedAt":"2024-01-02 03:04:05"})",
      R"({"CreatedAt":"2024-01-02T03:04:05"})",
      R"([])",
      R"("x")",
      R"({"ip":"a"} {"ip":"b"})",  // two values
      R"({"ip":"a"}x)",
      R"({"ip":"a")",  // truncated
      "",
      "   ",
      R"({"ip":"\ud800"})",  // lone surrogate
  };
  for (const char* text : bad) {
    Record r;
    EXPECT_FALSE(decodeRecord(text, r)) << text;
  }
}

// A number past the range of a double fails a document only where a field reads it.
TEST(JsonDecode, ANumberPastADoubleFailsOnlyWhereItIsRead) {
  const struct {
    const char* text;
    std::optional<std::string> err;
  } cases[] = {
      {R"({"ip":"a","extra":[1,-1e400]})", std::nullopt},
      {R"({"ip":"a","rank":2e9242})", std::nullopt},
      {R"({"ip":"a","nested":{"deep":[{"x":1e99999}]}})", std::nullopt},
      {R"([1e400])", "json: cannot decode array into an object"},  // the shape still counts first
      {R"({"lat":2e9242})", "json: number out of range"},
      {R"({"LAT":-1e400,"ip":"a"})", "json: number out of range"},
      {R"({"lat":1.7976931348623157e308})", std::nullopt},  // the largest double is a number
      {R"({"port":1e400})", "json: number does not fit a signed 64-bit integer"},
  };
  for (const auto& c : cases) {
    Record r;
    const auto decoded = decodeRecord(c.text, r);
    EXPECT_EQ(decoded ? std::nullopt : std::optional(decoded.error()), c.err) << c.text;
    if (decoded) {
      EXPECT_TRUE(std::isfinite(r.lat)) << c.text;
    }
  }
}

TEST(JsonDecode, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xc0\xaf"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},                                                     // overlong form: one per byte
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
      {"香港", "香港"},
  };
  for (const auto& [raw, read] : cases) {
    Record r;
    ASSERT_TRUE(decodeRecord("{\"ip\":\"" + raw + "\"}", r)) << raw;
    EXPECT_EQ(r.ip, read) << raw;
  }
}

TEST(JsonDecode, IntegerRangeEdges) {
  Record r;
  ASSERT_TRUE(decodeRecord(R"({"port":9223372036854775807})", r));
  EXPECT_EQ(r.port, INT64_MAX);
  ASSERT_TRUE(decodeRecord(R"({"port":-9223372036854775808})", r));
  EXPECT_EQ(r.port, INT64_MIN);
  ASSERT_TRUE(decodeRecord(R"({"lat":-2})", r));
  EXPECT_EQ(r.lat, -2);
}

TEST(JsonDecode, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(100000, '[');
  bj::value v;
  EXPECT_FALSE(parse(deep + std::string(100000, ']'), v));
  std::string ok(json::kMaxDepth - 1, '[');
  EXPECT_TRUE(parse(ok + std::string(json::kMaxDepth - 1, ']'), v));
}

TEST(JsonDecode, Arrays) {
  bj::value v;
  std::vector<std::int64_t> ints;
  ASSERT_TRUE(parse("[3,1,3,null]", v));
  ASSERT_TRUE(json::decodeArray(v, ints));
  EXPECT_EQ(ints, (std::vector<std::int64_t>{3, 1, 3, 0}));
  ASSERT_TRUE(parse("null", v));
  ints = {7};
  ASSERT_TRUE(json::decodeArray(v, ints));
  EXPECT_TRUE(ints.empty());
  for (const char* bad : {"[1,1.5]", "[1,\"1\"]", "{}", "[true]"}) {
    ASSERT_TRUE(parse(bad, v));
    ints = {9};
    EXPECT_FALSE(json::decodeArray(v, ints)) << bad;
    EXPECT_TRUE(ints.empty()) << "no partial list for " << bad;
  }
}

TEST(JsonEncode, EcmaScriptNumbers) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {2048, "2048"},
      {12.5, "12.5"},
      {1234.5678, "1234.5678"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {35000000, "35000000"},
      {1.25e21, "1.25e+21"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::formatNumber(v), text) << v;
  json::Writer w;
  EXPECT_FALSE(w.number(std::nan("")));
  EXPECT_FALSE(w.number(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(w.text(), "");
}

TEST(JsonEncode, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"香港", "\"香港\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // truncated sequence
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json::quote(in), out) << in;
}

TEST(JsonEncode, CompactDocumentInWriteOrder) {
  json::Writer w;
  w.beginArray().beginObject().key("Ip").string("1.1.1.1").key("Port").integer(443).key("TLS").boolean(true);
  ASSERT_TRUE(w.key("DownloadSpeed").number(12.5));
  w.key("nodes")
      .null()
      .endObject()
      .beginObject()
      .key("a")
      .beginArray()
      .integer(-1)
      .integer(2)
      .endArray()
      .endObject()
      .endArray();
  EXPECT_EQ(w.text(), R"([{"Ip":"1.1.1.1","Port":443,"TLS":true,"DownloadSpeed":12.5,"nodes":null},{"a":[-1,2]}])");
}

}  // namespace
