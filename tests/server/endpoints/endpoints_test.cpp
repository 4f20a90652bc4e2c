// Every endpoint through the real server, once per storage backend.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/endpoints/records.hpp"
#include "server/locations/locations.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

namespace json = net::json;
namespace bj = boost::json;

bj::value parsed(const std::string& body) {
  auto v = json::parse(body);
  if (!v) {
    ADD_FAILURE() << v.error() << " in " << body.substr(0, 200);
    return {};
  }
  return std::move(*v);
}

// An error reply as the client recognises it: the named member holds a non-empty text.
void expectEnvelope(const Response& r, int status, std::string_view key) {
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, status) << r.body;
  const bj::value v = parsed(r.body);
  ASSERT_TRUE(v.is_object()) << r.body;
  const bj::value* member = v.get_object().if_contains(key);
  ASSERT_TRUE(member != nullptr && member->is_string()) << r.body;
  EXPECT_FALSE(member->get_string().empty());
}

std::vector<model::IpInfo> decodeCandidates(const std::string& body) {
  std::vector<model::IpInfo> list;
  const auto decoded = json::decodeArray(parsed(body), list, model::decodeIpInfo);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
  return list;
}

TEST_P(ServerTest, CataloguesListDistinctValuesInOrder) {
  serve();
  for (const char* path : {"/as", "/port", "/iata"}) {
    auto r = httpGet(url(path));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "[]") << path;  // nothing imported yet: an empty list, not an error
  }
  import({candidate("104.16.0.3", 2053, "NRT", 209242), candidate("104.16.0.1", 443, "HKG", 13335),
          candidate("104.16.0.2", 443, "AMS", 13335), candidate("2606:4700::1", 80, "HKG", 132892, false),
          candidate("104.16.0.4", 8443, "LAX", 13335)});
  EXPECT_EQ(httpGet(url("/as")).body, "[13335,132892,209242]");
  EXPECT_EQ(httpGet(url("/port")).body, "[80,443,2053,8443]");
  const auto iata = httpGet(url("/iata"));
  EXPECT_EQ(iata.body, R"(["AMS","HKG","LAX","NRT"])");
  for (const auto& h : iata.headers) {
    if (h.name == "Content-Type") {
      EXPECT_EQ(h.value, "application/json");
    }
  }
}

TEST_P(ServerTest, CandidateQueryFiltersAndKeepsImportOrder) {
  serve();
  import({candidate("104.16.0.1", 443, "HKG", 13335), candidate("104.16.0.2", 2053, "HKG", 13335),
          candidate("104.16.0.3", 443, "NRT", 13335), candidate("2606:4700::9", 443, "HKG", 209242, true),
          candidate("104.16.0.5", 80, "HKG", 13335, false)});
  struct Case {
    const char* query;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {"ASN=0&Port=0&IATA=0", {"104.16.0.1", "104.16.0.2", "104.16.0.3", "2606:4700::9", "104.16.0.5"}},
      {"ASN=13335&Port=0&IATA=0", {"104.16.0.1", "104.16.0.2", "104.16.0.3", "104.16.0.5"}},
      {"ASN=0&Port=443&IATA=0", {"104.16.0.1", "104.16.0.3", "2606:4700::9"}},
      {"ASN=0&Port=0&IATA=HKG", {"104.16.0.1", "104.16.0.2", "2606:4700::9", "104.16.0.5"}},
      {"ASN=13335&Port=443&IATA=HKG", {"104.16.0.1"}},
      {"ASN=64500&Port=443&IATA=HKG", {}},
      {"ASN=0&Port=0&IATA=SIN", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = httpGet(url(std::string("/ip?") + c.query));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> ips;
    for (const auto& x : decodeCandidates(r.body)) ips.push_back(x.IP);
    EXPECT_EQ(ips, c.ips);
  }
}

TEST_P(ServerTest, CandidateObjectsCarryExactlyTheKeysTheToolReads) {
  serve();
  auto c = candidate("104.16.0.1", 2053, "HKG", 13335);
  c.SourcePort = 51234;
  c.TcpDelay = 35000000;
  c.Speed = 2048;
  c.Uuid = "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
  const auto before = server::nowNanos();
  import({c});
  auto r = httpGet(url("/ip?ASN=0&Port=0&IATA=0"));
  const bj::value v = parsed(r.body);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.get_array().size(), 1u);
  std::vector<std::string> keys;
  for (const auto& m : v.get_array()[0].get_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "ip", "port", "source_port", "iata", "tls", "asn", "tcp_delay",
                                            "speed", "CreatedAt", "UpdatedAt"}));
  const auto list = decodeCandidates(r.body);
  ASSERT_EQ(list.size(), 1u);
  const auto& got = list[0];
  EXPECT_EQ(got.Uuid, c.Uuid);
  EXPECT_EQ(got.IP, "104.16.0.1");
  EXPECT_EQ(got.Port, 2053);
  EXPECT_EQ(got.SourcePort, 51234);
  EXPECT_EQ(got.IATA, "HKG");
  EXPECT_TRUE(got.Tls);
  EXPECT_EQ(got.Asn, 13335);
  EXPECT_EQ(got.TcpDelay, 35000000);
  EXPECT_EQ(got.Speed, 2048);
  // RFC 3339 times the tool decodes, set by the server at import.
  ASSERT_TRUE(got.CreatedAt.set);
  EXPECT_GE(got.CreatedAt.unixSeconds, before / 1000000000);
  EXPECT_EQ(got.CreatedAt, got.UpdatedAt);
}

TEST_P(ServerTest, RepliesFollowImportsMadeElsewhere) {
  // Another instance on the same database, or the import command while the server runs. On
  // PostgreSQL the follower looks at the version only once a minute here: only the database's
  // notification can tell it in time.
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  if (GetParam() == Backend::Postgres) options.followEvery = std::chrono::minutes(1);
  else options.followEvery = std::chrono::milliseconds(100);
  serve(std::move(options));
  import({candidate("104.16.0.1", 443, "HKG", 13335)});
  EXPECT_EQ(decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body).size(), 1u);
  EXPECT_EQ(httpGet(url("/as")).body, "[13335]");
  EXPECT_EQ(decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=NRT")).body).size(), 0u);
  auto other = server::openStore(db_->url(), 1);
  ASSERT_TRUE(other) << other.error();
  auto added = candidate("104.16.0.2", 443, "NRT", 209242);
  added.Uuid = server::randomUuid();
  ASSERT_TRUE(other.value()->importCandidates({added}, false, server::nowNanos()));
  std::size_t seen = 0;
  const auto start = std::chrono::steady_clock::now();
  while (seen != 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    seen = decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body).size();
    if (seen != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=NRT")).body).size(), 1u);
  EXPECT_EQ(httpGet(url("/as")).body, "[13335,209242]");
  EXPECT_EQ(httpGet(url("/iata")).body, R"(["HKG","NRT"])");
  EXPECT_EQ(httpGet(url("/port")).body, "[443]");
}

TEST_P(ServerTest, MalformedCandidateQueriesAnswerTheErrorEnvelopeAndChangeNothing) {
  serve();
  import({candidate("104.16.0.1", 443, "HKG", 13335)});
  for (const char* q : {"/ip", "/ip?ASN=0&Port=0", "/ip?ASN=x&Port=0&IATA=0", "/ip?ASN=0&Port=99999&IATA=0",
                        "/ip?ASN=0&Port=0&IATA=hkg", "/ip?ASN=0&Port=0&IATA=%27%20OR%20%271%27%3D%271",
                        "/ip?ASN=0%3B%20DROP%20TABLE%20candidates%3B&Port=0&IATA=0", "/ip?ASN=0&Port=0&IATA=%E2%28"}) {
    SCOPED_TRACE(q);
    expectEnvelope(httpGet(url(q)), 400, "err");
  }
  EXPECT_EQ(decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body).size(), 1u);
}

TEST_P(ServerTest, StoreTakesSqlMetacharactersAsPlainValues) {
  // Behind the query check: the storage itself binds values, so text that would change an SQL
  // statement finds nothing and harms nothing.
  import({candidate("104.16.0.1", 443, "HKG", 13335)});
  for (const char* evil : {"' OR '1'='1", "HKG' --", "HKG'; DELETE FROM candidates; --", "\"HKG\"", "%", "_KG"}) {
    SCOPED_TRACE(evil);
    auto sub = store_->subscription(evil);
    ASSERT_TRUE(sub) << sub.error();
    EXPECT_FALSE(sub.value());
  }
  EXPECT_EQ(store_->readCatalogue()->candidates.size(), 1u);
}

TEST_P(ServerTest, TargetsAndVersionAreServedAsConfigured) {
  serve();
  auto speed = httpGet(url("/speed"));
  EXPECT_EQ(speed.status, 200);
  EXPECT_EQ(speed.body, "speed.lab.test/__down?bytes=500000000");
  EXPECT_EQ(httpGet(url("/tcpurl")).body, "speed.lab.test");
  EXPECT_EQ(httpGet(url("/version")).body, R"({"Major":0,"Minor":1,"Patch":12})");
  EXPECT_EQ(httpGet(url("/ping")).body, "pong");
}

TEST_P(ServerTest, LocationsAreServedByteForByteWithTheirOwnErrorEnvelope) {
  serve();
  // Until a table is imported, the one compiled in.
  EXPECT_EQ(httpGet(url("/locations")).body, *server::shippedLocations());
  // Spacing, key order and a place name holding "err" survive untouched.
  const std::string table = realisticLocations();
  ASSERT_NE(table.find("Monterrey"), std::string::npos);
  ASSERT_TRUE(server::checkLocations(table));
  ASSERT_TRUE(store_->putLocations(table, server::nowNanos()));
  server_->refreshCatalogue();
  auto r = httpGet(url("/locations"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, table);
}

TEST_P(ServerTest, UnknownPathsAndWrongMethodsAnswerErrorEnvelopes) {
  serve();
  expectEnvelope(httpGet(url("/nothing-here")), 404, "err");
  expectEnvelope(httpPost(url("/as"), "[]"), 405, "err");
  expectEnvelope(httpGet(uploadUrl()), 405, "err");
  expectEnvelope(httpGet(url("/sub/not-a-code")), 404, "err");
  expectEnvelope(httpGet(url("/sub/" + std::string(48, 'a'))), 404, "err");
}

TEST_P(ServerTest, SubscriptionLifeCycle) {
  serve();
  const std::string first =
      R"([{"Ip":"104.16.0.1","Port":443,"SourcePort":51234,"TLS":true,"DataCenter":"HKG","Region":"Asia Pacific",)"
      R"("Country":"HK","City":"Hong Kong","TcpDuration":35000000,"DownloadSpeed":2048.5},)"
      R"({"Ip":"2606:4700::1","Port":2053,"SourcePort":0,"TLS":true,"DataCenter":"NRT","Region":"","Country":"",)"
      R"("City":"","TcpDuration":41000000,"DownloadSpeed":12}])";
  auto up = httpPost(uploadUrl(), first);
  ASSERT_TRUE(up.ok()) << up.error;
  ASSERT_EQ(up.status, 200) << up.body;
  model::SubInfo info;
  ASSERT_TRUE(model::decodeSubInfo(parsed(up.body), info));
  EXPECT_EQ(info.Uuid.size(), 36u);
  EXPECT_EQ(info.SubLink.size(), 48u);
  EXPECT_LE(info.SubLink.size(), 256u);
  EXPECT_EQ(info.IP, "104.16.0.1:443\n[2606:4700::1]:2053\n");
  EXPECT_TRUE(info.UpdatedAt.set);
  EXPECT_EQ(up.body.find("err"), std::string::npos);

  auto list = httpGet(url("/sub/" + info.SubLink));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "104.16.0.1:443\n[2606:4700::1]:2053\n");

  // A re-upload renews the same record: same uuid, same code, new list.
  auto again = httpPost(uploadUrl(), R"([{"Ip":"172.64.0.9","Port":8443,"DownloadSpeed":99}])");
  model::SubInfo renewed;
  ASSERT_TRUE(model::decodeSubInfo(parsed(again.body), renewed)) << again.body;
  EXPECT_EQ(renewed.Uuid, info.Uuid);
  EXPECT_EQ(renewed.SubLink, info.SubLink);
  EXPECT_EQ(renewed.IP, "172.64.0.9:8443\n");
  EXPECT_TRUE(
      renewed.UpdatedAt.unixSeconds > info.UpdatedAt.unixSeconds ||
      (renewed.UpdatedAt.unixSeconds == info.UpdatedAt.unixSeconds && renewed.UpdatedAt.nanos >= info.UpdatedAt.nanos));
  EXPECT_EQ(httpGet(url("/sub/" + info.SubLink)).body, "172.64.0.9:8443\n");

  // A wrong token and bad bodies are refused and change nothing.
  expectEnvelope(httpPost(uploadUrl(kOtherSubToken), first), 403, "err");
  expectEnvelope(httpPost(uploadUrl("x"), first), 403, "err");
  for (const std::string& bad : {std::string("{}"), std::string("[{\"Ip\":\"1.1.1.1\",\"Port\":\"443\"}]"),
                                 std::string(100, '[') + std::string(100, ']'), std::string("[\"\xff\"]"),
                                 std::string("[{\"Ip\":\"' OR 1=1 --\",\"Port\":443}]"), std::string("nul")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    expectEnvelope(httpPost(uploadUrl(), bad), 400, "err");
  }
  EXPECT_EQ(httpGet(url("/sub/" + info.SubLink)).body, "172.64.0.9:8443\n");

  // Nothing selected: the client sends null, and the list becomes empty.
  auto cleared = httpPost(uploadUrl(), "null");
  model::SubInfo empty;
  ASSERT_TRUE(model::decodeSubInfo(parsed(cleared.body), empty)) << cleared.body;
  EXPECT_EQ(empty.SubLink, info.SubLink);
  EXPECT_EQ(empty.IP, "");
  EXPECT_EQ(httpGet(url("/sub/" + info.SubLink)).body, "");
}

model::SubInfo subInfoOf(const RawReply& reply) {
  model::SubInfo info;
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto v = json::parse(reply.body);
  EXPECT_TRUE(v && model::decodeSubInfo(*v, info)) << reply.body;
  return info;
}

TEST_P(ServerTest, EachUploaderHasASubscriptionOfItsOwn) {
  serve();
  const std::string path = "/sub-" + std::string(kTestSubToken) + "/ip";
  const auto port = server_->port();
  const auto a = subInfoOf(requestFrom("127.0.0.1", port, "POST", path, R"([{"Ip":"104.16.0.1","Port":443}])"));
  const auto b = subInfoOf(requestFrom("127.0.0.2", port, "POST", path, R"([{"Ip":"172.64.0.2","Port":2053}])"));
  ASSERT_EQ(a.SubLink.size(), 48u);
  ASSERT_EQ(b.SubLink.size(), 48u);
  EXPECT_NE(a.SubLink, b.SubLink);
  EXPECT_NE(a.Uuid, b.Uuid);
  EXPECT_EQ(a.IP, "104.16.0.1:443\n");  // the reply tells each uploader its own list only
  EXPECT_EQ(httpGet(url("/sub/" + a.SubLink)).body, "104.16.0.1:443\n");
  EXPECT_EQ(httpGet(url("/sub/" + b.SubLink)).body, "172.64.0.2:2053\n");

  // A re-upload keeps the uploader's uuid and code and replaces its list alone.
  const auto again = subInfoOf(requestFrom("127.0.0.1", port, "POST", path, R"([{"Ip":"104.16.0.9","Port":8443}])"));
  EXPECT_EQ(again.Uuid, a.Uuid);
  EXPECT_EQ(again.SubLink, a.SubLink);
  EXPECT_EQ(httpGet(url("/sub/" + a.SubLink)).body, "104.16.0.9:8443\n");
  EXPECT_EQ(httpGet(url("/sub/" + b.SubLink)).body, "172.64.0.2:2053\n");

  // With no trusted proxy, X-Forwarded-For is only the client's claim: it takes over nobody's record.
  const auto claimed =
      subInfoOf(requestFrom("127.0.0.3", port, "POST", path, "null", "X-Forwarded-For: 127.0.0.2\r\n"));
  EXPECT_NE(claimed.SubLink, b.SubLink);
  EXPECT_NE(claimed.SubLink, a.SubLink);
  EXPECT_EQ(httpGet(url("/sub/" + b.SubLink)).body, "172.64.0.2:2053\n");
}

TEST_P(ServerTest, BehindATrustedProxyTheAddressItAppendedIsTheUploader) {
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.config.trustedProxies = {*server::parseAddressRange("127.0.0.8/30")};
  serve(std::move(options));
  const std::string path = "/sub-" + std::string(kTestSubToken) + "/ip";
  const auto port = server_->port();
  // What the client sent before the proxy's own entry is not believed; several header lines
  // count as one list.
  const auto x = subInfoOf(requestFrom("127.0.0.10", port, "POST", path, R"([{"Ip":"104.16.0.1","Port":443}])",
                                       "X-Forwarded-For: 203.0.113.6, 203.0.113.5\r\n"));
  const auto y = subInfoOf(requestFrom("127.0.0.9", port, "POST", path, R"([{"Ip":"104.16.0.2","Port":443}])",
                                       "X-Forwarded-For: 203.0.113.6\r\n"));
  const auto z = subInfoOf(requestFrom("127.0.0.10", port, "POST", path, R"([{"Ip":"104.16.0.3","Port":443}])",
                                       "X-Forwarded-For: 203.0.113.6\r\nX-Forwarded-For: 203.0.113.5\r\n"));
  EXPECT_NE(x.SubLink, y.SubLink);
  EXPECT_EQ(z.SubLink, x.SubLink);
  EXPECT_EQ(z.Uuid, x.Uuid);
  EXPECT_EQ(httpGet(url("/sub/" + x.SubLink)).body, "104.16.0.3:443\n");
  EXPECT_EQ(httpGet(url("/sub/" + y.SubLink)).body, "104.16.0.2:443\n");
  // A client outside the trusted range speaks for itself only.
  const auto direct =
      subInfoOf(requestFrom("127.0.0.1", port, "POST", path, "null", "X-Forwarded-For: 203.0.113.5\r\n"));
  EXPECT_NE(direct.SubLink, x.SubLink);
  EXPECT_EQ(httpGet(url("/sub/" + x.SubLink)).body, "104.16.0.3:443\n");
  // A trusted proxy that names nobody usable is refused, not taken for one shared uploader.
  for (const std::string headers : {"", "X-Forwarded-For: unknown\r\n", "X-Forwarded-For: 203.0.113.5,\r\n"}) {
    SCOPED_TRACE(headers);
    const auto refused = requestFrom("127.0.0.10", port, "POST", path, "null", headers);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("\"err\":"), std::string::npos);
  }
}

TEST_P(ServerTest, AWrongCodeAnswersExactlyLikeAnAbsentOne) {
  serve();
  auto up = httpPost(uploadUrl(), R"([{"Ip":"104.16.0.1","Port":443}])");
  model::SubInfo info;
  ASSERT_TRUE(model::decodeSubInfo(parsed(up.body), info)) << up.body;
  const std::string code = info.SubLink;
  ASSERT_EQ(code.size(), 48u);
  std::string neighbour = code, upper = code;
  neighbour.back() = code.back() == '0' ? '1' : '0';
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto absent = httpGet(url("/sub/" + std::string(48, '0')));
  EXPECT_EQ(absent.status, 404);
  for (const std::string& wrong : {neighbour, upper, code.substr(0, 47), code + "0", std::string(), std::string("x"),
                                   std::string("%2e%2e"), server::randomHex(24)}) {
    SCOPED_TRACE(wrong);
    const auto r = httpGet(url("/sub/" + wrong));
    EXPECT_EQ(r.status, absent.status);
    EXPECT_EQ(r.body, absent.body);
  }
  EXPECT_EQ(httpGet(url("/sub/" + code)).body, "104.16.0.1:443\n");
}

TEST_P(ServerTest, UploadsBeyondTheEntryLimitAreRefusedWhole) {
  serve();
  std::string body = "[";
  for (int i = 0; i < 101; ++i)
    body += std::string(i ? "," : "") + R"({"Ip":"10.0.0.)" + std::to_string(i) + R"(","Port":443})";
  body += "]";
  expectEnvelope(httpPost(uploadUrl(), body), 400, "err");
  ASSERT_EQ(httpPost(uploadUrl(), "[]").status, 200);
}

TEST_P(ServerTest, UploadsAreRefusedWhenNoTokenIsConfigured) {
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.config.subToken.reset();
  serve(std::move(options));
  expectEnvelope(httpPost(uploadUrl(), "[]"), 503, "err");
}

TEST_P(ServerTest, ClientTokenGuardsTheApiButNotTheRaceOrProxyClients) {
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  options.config.clientToken = server::sha256("0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f");
  serve(std::move(options));
  const net::Header quarlo{"User-Agent", "QUARLO/0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f"};
  const net::Header wrong{"User-Agent", "QUARLO/0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e10"};
  EXPECT_EQ(httpGet(url("/as"), {quarlo}).status, 200);
  expectEnvelope(httpGet(url("/as"), {wrong}), 403, "err");
  expectEnvelope(httpGet(url("/as")), 403, "err");
  expectEnvelope(httpGet(url("/version"), {wrong}), 403, "error");
  expectEnvelope(httpGet(url("/locations"), {wrong}), 403, "locations-err");
  EXPECT_EQ(httpGet(url("/ping"), {{"User-Agent", "Mozilla/5.0"}}).body, "pong");
  EXPECT_EQ(httpPost(uploadUrl(), "[]", {quarlo}).status, 200);
}

TEST_P(ServerTest, RealisticCatalogueAndRepliesNeverSpellErr) {
  // The client takes any reply holding "err" for an error reply; nothing a real catalogue
  // produces may contain it by accident.
  serve();
  import(realisticCandidates(3000));
  ASSERT_TRUE(store_->putLocations(realisticLocations(), server::nowNanos()));
  server_->refreshCatalogue();
  std::vector<std::string> targets = {"/as",    "/port",   "/iata",    "/ip?ASN=0&Port=0&IATA=0",
                                      "/speed", "/tcpurl", "/version", "/ping"};
  for (const char* iata : {"HKG", "MTY", "SIN"}) targets.push_back(std::string("/ip?ASN=13335&Port=0&IATA=") + iata);
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    auto r = httpGet(url(t));
    ASSERT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), 1u);
    EXPECT_EQ(r.body.find("err"), std::string::npos) << r.body.substr(0, 300);
  }
  EXPECT_EQ(decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body).size(), 3000u);
  // The location table may name Monterrey; only "locations-err" marks its error reply.
  EXPECT_EQ(httpGet(url("/locations")).body.find("locations-err"), std::string::npos);
  // Subscription replies, over many uploads (uuid, code and times are random).
  for (int i = 0; i < 20; ++i) {
    auto up =
        httpPost(uploadUrl(), R"([{"Ip":"104.16.)" + std::to_string(i) + R"(.1","Port":2053,"DownloadSpeed":1}])");
    ASSERT_EQ(up.status, 200);
    EXPECT_EQ(up.body.find("err"), std::string::npos) << up.body;
  }
}

TEST_P(ServerTest, ImportRoundTripUpdatesInPlaceAndReplaces) {
  serve();
  const std::string file =
      R"([{"uuid":"0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f","ip":"104.16.0.1","port":443,"source_port":0,"iata":"HKG",)"
      R"("tls":true,"asn":13335,"tcp_delay":0,"speed":0,"CreatedAt":null,"UpdatedAt":null},)"
      R"({"ip":"104.16.0.2","port":80,"iata":"NRT","tls":false,"asn":209242}])";
  auto parsedFile = server::parseCandidateFile(file);
  ASSERT_TRUE(parsedFile) << parsedFile.error();
  import(parsedFile.value());
  auto first = decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Uuid, "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f");
  EXPECT_EQ(first[1].IATA, "NRT");

  // The reply of one server is a valid import file for another.
  auto exported = server::parseCandidateFile(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(exported.value().size(), 2u);

  // Same (ip, port): updated in place, keeping uuid and creation time.
  auto changed = candidate("104.16.0.2", 80, "AMS", 209242, false);
  changed.Speed = 777;
  import({changed});
  auto second = decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].Uuid, first[1].Uuid);
  EXPECT_EQ(second[1].IATA, "AMS");
  EXPECT_EQ(second[1].Speed, 777);
  EXPECT_EQ(second[1].CreatedAt, first[1].CreatedAt);
  EXPECT_NE(second[1].UpdatedAt, first[1].UpdatedAt);

  // A uuid that belongs to another candidate fails the whole import; nothing changes.
  auto clash = candidate("104.16.0.3", 443, "SIN", 13335);
  clash.Uuid = "0f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
  auto counts =
      store_->importCandidates({candidate("104.16.0.9", 443, "SIN", 13335), clash}, false, server::nowNanos());
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().find("already belongs to another candidate"), std::string::npos) << counts.error();
  EXPECT_EQ(httpGet(url("/iata")).body, R"(["AMS","HKG"])");

  // Replacing: what the file does not list goes.
  auto replaced = store_->importCandidates({second[1]}, true, server::nowNanos());
  ASSERT_TRUE(replaced) << replaced.error();
  server_->refreshCatalogue();
  EXPECT_EQ(replaced.value().removed, 1u);
  auto third = decodeCandidates(httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].IP, "104.16.0.2");
}

TEST_P(ServerTest, ConcurrentClientsAllGetWholeAnswers) {
  serve();
  import(realisticCandidates(500));
  const std::string expected = httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          if (httpGet(url("/ip?ASN=0&Port=0&IATA=0")).body == expected) ++good;
        } else if (httpPost(uploadUrl(), R"([{"Ip":"10.0.0.1","Port":443}])").status == 200) {
          ++good;
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 60);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
