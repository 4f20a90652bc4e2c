#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/gost/exchange.hpp"
#include "api/gost/gost.hpp"
#include "console.hpp"
#include "gost_standin.hpp"
#include "model/var.hpp"
#include "net/utf8.hpp"
#include "run.hpp"

using namespace quarlo;
using quarlo::test::DuplicateForm;
using quarlo::test::GostStandIn;
using quarlo::test::runAwaitable;
using quarlo::test::TestHttpServer;
using quarlo::test::TestReply;
using quarlo::test::TestRequest;

namespace {

const std::string kOk = R"({"msg":"OK"})";
const std::string kLegacyDuplicate = R"({"code":40002,"msg":"object duplicated"})";
const std::string kAdmission =
    R"({"name":"quarlo-mordun-block-ip","whitelist":true,"matchers":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8"]})";

model::Services sampleService(std::vector<model::Node> nodes) {
  model::Services s;
  s.Name = "quarlo-mordun-tls";
  s.Addr = ":3000";
  s.Admissions = {"quarlo-mordun-block-ip"};
  s.Handler.Type = "tcp";
  s.Listener.Type = "tcp";
  s.Forwarder.Nodes = std::move(nodes);
  return s;
}

// Every test points the client at its own stand-in.
class Gost : public ::testing::Test {
 protected:
  void useBase(const std::string& base) { client_.emplace(base, console_.console); }
  const gost::Client& client() { return *client_; }

  // The call's error text (none on success) and what it printed.
  std::pair<std::optional<std::string>, std::string> capture(boost::asio::awaitable<Status> call) {
    console_.take();
    Status result = runAwaitable(std::move(call));
    std::optional<std::string> err;
    if (!result) err = result.error();
    return {std::move(err), console_.take()};
  }

 private:
  test::CapturedConsole console_;
  std::optional<gost::Client> client_;
};

void expectHeaders(const TestRequest& r) {
  // Host comes first (the HTTP layer's), then ours in this order, then the body length.
  ASSERT_GE(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[1].name, "Content-Type");
  EXPECT_EQ(r.headers[1].value, "application/json");
  EXPECT_EQ(r.headers[2].name, "Accept");
  EXPECT_EQ(r.headers[2].value, "*/*");
  EXPECT_EQ(r.headers[3].name, "Connection");
  EXPECT_EQ(r.headers[3].value, "keep-alive");
}

TEST(GostDocuments, ServiceDocumentIsCompactInFieldOrder) {
  EXPECT_EQ(
      gost::encodeServices(sampleService({{"1.2.3.4:443", "1.2.3.4:443"}, {"2001:db8::1:8443", "2001:db8::1:8443"}})),
      R"({"name":"quarlo-mordun-tls","addr":":3000","admissions":["quarlo-mordun-block-ip"],)"
      R"("handler":{"type":"tcp"},"listener":{"type":"tcp"},"forwarder":{"nodes":[)"
      R"({"name":"1.2.3.4:443","addr":"1.2.3.4:443"},{"name":"2001:db8::1:8443","addr":"2001:db8::1:8443"}]}})");
}

TEST(GostDocuments, EmptyListsAreNullAndEveryKeyStays) {
  EXPECT_EQ(
      gost::encodeServices(model::Services{}),
      R"({"name":"","addr":"","admissions":null,"handler":{"type":""},"listener":{"type":""},"forwarder":{"nodes":null}})");
  // A port text typed with a quote is escaped, never breaks the document.
  auto s = sampleService({});
  s.Addr = ":30\"00";
  EXPECT_EQ(gost::encodeServices(s),
            R"({"name":"quarlo-mordun-tls","addr":":30\"00","admissions":["quarlo-mordun-block-ip"],)"
            R"("handler":{"type":"tcp"},"listener":{"type":"tcp"},"forwarder":{"nodes":null}})");
}

TEST(GostDocuments, AdmissionDocumentIsTheFixedText) {
  EXPECT_EQ(gost::kAdmissionDocument, kAdmission);
  EXPECT_EQ(kAdmission.size(), 123u);
}

TEST(GostReplies, DuplicateIsTheOldTextOrAnyObjectWithCode40002) {
  struct Case {
    const char* body;
    bool duplicate;
  } cases[] = {
      {R"({"code":40002,"msg":"object duplicated"})", true},
      {R"({"code":40002,"msg":"service quarlo-mordun-tls already exists"})", true},
      {R"({"code":40002,"msg":"admission quarlo-mordun-block-ip already exists"})", true},
      {R"({"msg":"exists","code":40002})", true},
      {R"( {"code":40002} )", true},
      {R"({"code":40002,"since":1e400})", true},
      {R"({"code":1e400})", false},
      {R"({"code":40001,"msg":"object duplicated"})", false},
      {R"({"code":"40002"})", false},
      {R"({"code":40002.5})", false},
      {R"([40002])", false},
      {R"(40002)", false},
      {R"({"code":40002}x)", false},
      {R"({"msg":"OK"})", false},
      {"", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gost::isDuplicateReply(c.body), c.duplicate) << c.body;
}

TEST_F(Gost, CreateSendsTheDocumentAndPrintsTheReply) {
  GostStandIn gost;
  useBase(gost.base());
  const auto service = sampleService({{"1.2.3.4:443", "1.2.3.4:443"}});
  auto [err, out] = capture(client().GostCreate(service));
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kOk + "\n");
  auto reqs = gost.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/config/services");
  EXPECT_EQ(reqs[0].body, gost::encodeServices(service));
  expectHeaders(reqs[0]);
}

TEST_F(Gost, AdmissionCreateSendsTheFixedDocument) {
  GostStandIn gost;
  useBase(gost.base());
  auto [err, out] = capture(client().GostAdmissionCreate());
  EXPECT_FALSE(err);
  EXPECT_EQ(out, kOk + "\n");
  auto reqs = gost.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/config/admissions");
  EXPECT_EQ(reqs[0].body, kAdmission);
  expectHeaders(reqs[0]);
}

// A second run finds its objects in place and must replace them, whichever way GOST says so.
TEST_F(Gost, CreateOfAnExistingObjectUpdatesItWithEitherDuplicateReply) {
  for (auto form : {DuplicateForm::Legacy, DuplicateForm::Current}) {
    SCOPED_TRACE(form == DuplicateForm::Legacy ? "legacy reply" : "current reply");
    GostStandIn gost(form);
    gost.holdService("quarlo-mordun-tls");
    gost.holdAdmission("quarlo-mordun-block-ip");
    useBase(gost.base());
    const std::string serviceDup = form == DuplicateForm::Legacy
                                       ? kLegacyDuplicate
                                       : R"({"code":40002,"msg":"service quarlo-mordun-tls already exists"})";
    const std::string admissionDup = form == DuplicateForm::Legacy
                                         ? kLegacyDuplicate
                                         : R"({"code":40002,"msg":"admission quarlo-mordun-block-ip already exists"})";

    const auto service = sampleService({});
    auto [serr, sout] = capture(client().GostCreate(service));
    EXPECT_FALSE(serr);
    EXPECT_EQ(sout, serviceDup + "\n" + kOk + "\n");
    auto [aerr, aout] = capture(client().GostAdmissionCreate());
    EXPECT_FALSE(aerr);
    EXPECT_EQ(aout, admissionDup + "\n" + kOk + "\n");

    auto reqs = gost.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /config/services");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "PUT /config/services/quarlo-mordun-tls");
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_NE(reqs[1].body.find(R"("nodes":null)"), std::string::npos);
    EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /config/admissions");
    EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "PUT /config/admissions/quarlo-mordun-block-ip");
    EXPECT_EQ(reqs[3].body, kAdmission);
    for (const auto& r : reqs) expectHeaders(r);
  }
}

// Only the body decides, byte for byte; the update never falls back to anything.
TEST_F(Gost, RepliesAreJudgedByTheExactBody) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    std::size_t requests;  // the create alone, or the create and one update
  } cases[] = {
      {"OK with status 400", 400, kOk, true, 1},
      {"OK with a line break", 200, kOk + "\n", false, 1},
      {"OK with a space", 200, R"({"msg": "OK"})", false, 1},
      {"another error code", 400, R"({"code":40001,"msg":"invalid"})", false, 1},
      {"not JSON", 502, "<html>bad gateway</html>", false, 1},
      {"empty", 200, "", false, 1},
      {"duplicate, then the update refused", 200, kLegacyDuplicate, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer gost([&](const TestRequest&) { return quarlo::test::replyWith(c.status, c.body); });
    useBase(gost.base());
    auto [err, out] = capture(client().GostCreate(sampleService({})));
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(*err, "error");
    }
    // GOST's reply is shown as it came, but never with control characters.
    std::string printed = net::terminalSafe(c.body) + "\n";
    if (c.requests == 2) printed += net::terminalSafe(c.body) + "\n";
    EXPECT_EQ(out, printed);
    EXPECT_EQ(gost.requests().size(), c.requests);
  }
}

TEST_F(Gost, UpdatesHaveNoDuplicateRule) {
  TestHttpServer gost([](const TestRequest&) {
    return quarlo::test::replyWith(200, R"({"code":40002,"msg":"service x already exists"})");
  });
  useBase(gost.base());
  auto [serr, sout] = capture(client().GostPUT("quarlo-mordun-tls", sampleService({})));
  ASSERT_TRUE(serr);
  EXPECT_EQ(*serr, "error");
  auto [aerr, aout] = capture(client().GostAdmissionPUT());
  ASSERT_TRUE(aerr);
  EXPECT_EQ(*aerr, "error");
  EXPECT_EQ(gost.requests().size(), 2u);
}

TEST_F(Gost, ABaseAddressIsUsedAsTyped) {
  GostStandIn gost;
  useBase(gost.base() + "/");
  auto [err, out] = capture(client().GostAdmissionPUT());
  auto reqs = gost.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "//config/admissions/quarlo-mordun-block-ip");
}

// Failures print their own text and hand the same text back.
TEST_F(Gost, FailedExchangesPrintAndReturnTheirText) {
  // A port nobody listens on: take a free one and let it go.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto freePort = probe.local_endpoint().port();
  probe.close();

  TestHttpServer endless([](const TestRequest&) {
    TestReply r;
    r.endless = true;
    return r;
  });
  TestHttpServer garbage([](const TestRequest&) {
    TestReply r;
    r.raw = "this is not HTTP\r\n\r\n";
    return r;
  });
  struct Case {
    std::string what;
    std::string base;
    std::string expectIn;
  } cases[] = {
      {"not running", "http://127.0.0.1:" + std::to_string(freePort), "refused"},
      {"malformed base address", "127.0.0.1:18080", "config/admissions"},
      {"endless body", endless.base(), "exceeds the limit of 1048576 bytes"},
      {"not HTTP", garbage.base(), "config/admissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    useBase(c.base);
    auto [err, out] = capture(client().GostAdmissionCreate());
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.expectIn), std::string::npos) << *err;
    EXPECT_EQ(out, *err + "\n");
  }
}

TEST_F(Gost, AStalledGostRunsIntoTheTimeLimit) {
  TestHttpServer gost([](const TestRequest&) {
    TestReply r;
    r.stall = true;
    return r;
  });
  useBase(gost.base());
  const auto start = std::chrono::steady_clock::now();
  auto [err, out] = capture(client().GostCreate(sampleService({})));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("time limit of 10s exceeded"), std::string::npos) << *err;
  EXPECT_EQ(out, *err + "\n");
  EXPECT_GE(took, gost::kGostTimeout);
}

}  // namespace
