// The endpoint table against what the clients of each endpoint expect, and the front and the
// router reading it: the token exemption, the error member, and the worker for the store.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <set>
#include <thread>

#include "forwarding_store.hpp"
#include "net/json.hpp"
#include "server/endpoints/endpoint.hpp"
#include "server/endpoints/router.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

// What each endpoint is to its clients. Every table entry must be here, and nothing else.
struct WireForm {
  std::string_view path;
  std::string_view target;  // a request that reaches the handler (and the store, if it uses one)
  std::string_view method;
  std::string_view errorMember;
  std::string_view label;
  bool usesStore;
  bool needsClientToken;
  bool takesBody = false;
  bool alsoGet = false;            // answers GET besides `method`
  std::string_view body = "null";  // of the sample request, when it is a POST
};

const std::string kCode(48, 'a');
const std::string kUploadTarget = "/sub-" + std::string(kTestSubToken) + "/ip";
const std::string kListTarget = "/sub/" + kCode;
const std::string kPageBody = "code=" + kCode;

const WireForm kWire[] = {
    {"/ping", "/ping", "GET", "err", "/ping", false, false},
    {"/version", "/version", "GET", "error", "/version", false, true},
    {"/speed", "/speed", "GET", "err", "/speed", false, true},
    {"/tcpurl", "/tcpurl", "GET", "err", "/tcpurl", false, true},
    {"/as", "/as", "GET", "err", "/as", false, true},
    {"/port", "/port", "GET", "err", "/port", false, true},
    {"/iata", "/iata", "GET", "err", "/iata", false, true},
    {"/ip", "/ip?ASN=0&Port=0&IATA=0", "GET", "err", "/ip", false, true},
    {"/locations", "/locations", "GET", "locations-err", "/locations", false, true},
    {"/sub-", kUploadTarget, "POST", "err", "/sub-{token}/ip", true, true, true},
    {"/sub/", kListTarget, "GET", "err", "/sub/{code}", true, false},
    {"/subscribe", "/subscribe", "POST", "err", "/subscribe", true, false, true, true, kPageBody},
};

const WireForm& wire(const server::Endpoint& e) {
  for (const auto& w : kWire)
    if (w.path == e.path) return w;
  ADD_FAILURE() << "the endpoint " << e.path << " is not known to this test";
  static const WireForm none{};
  return none;
}

// The text of `member` in an error reply, empty when the reply is no error reply of that form.
std::string errorText(std::string_view body, std::string_view member) {
  auto doc = net::json::parse(body);
  if (!doc || !doc->is_object()) return "";
  const auto* text = doc->get_object().if_contains(member);
  return text != nullptr && text->is_string() ? std::string(text->get_string()) : "";
}

TEST(EndpointTable, EveryEntryIsWhatItsClientsExpect) {
  std::set<std::string_view> seen;
  for (const server::Endpoint& e : server::endpoints()) {
    SCOPED_TRACE(e.path);
    EXPECT_TRUE(seen.insert(e.path).second) << "declared twice";
    const WireForm& w = wire(e);
    EXPECT_EQ(e.errorMember, w.errorMember);
    EXPECT_EQ(e.label, w.label);
    EXPECT_EQ(e.usesStore, w.usesStore);
    EXPECT_EQ(e.needsClientToken, w.needsClientToken);
    EXPECT_EQ(e.takesBody, w.takesBody);
    EXPECT_EQ(e.methods, (w.method == "POST" ? server::kPost : server::kGet) | (w.alsoGet ? server::kGet : 0u));
    EXPECT_NE(e.handler, nullptr);
    // Each entry is the one its sample request reaches, and the label never holds the request.
    EXPECT_EQ(&server::endpointFor(w.target), &e);
  }
  EXPECT_EQ(seen.size(), std::size(kWire)) << "an endpoint of this test is missing from the table";
  const server::Endpoint& other = server::unknownEndpoint();
  EXPECT_EQ(other.label, "other");
  EXPECT_EQ(other.errorMember, "err");
  EXPECT_FALSE(other.usesStore);
}

TEST(EndpointTable, PathsMatchWholeOrAroundAPart) {
  const struct {
    std::string_view target;
    std::string_view path;  // of the endpoint it reaches; empty for none
  } cases[] = {
      {"/ping", "/ping"},
      {"/ping?x=1", "/ping"},
      {"/ping/", ""},
      {"/PING", ""},
      {"/sub-t/ip", "/sub-"},
      {"/sub-/ip", "/sub-"},  // an empty token: a wrong one
      {"/sub-ip", ""},        // prefix and suffix would overlap
      {"/sub-t/ipx", ""},
      {"/sub/c", "/sub/"},
      {"/sub/", "/sub/"},  // an empty code: an unknown one
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::endpointFor(c.target).path, c.path) << c.target;
}

class EndpointTableTest : public ServerTest {};

// With a client token configured, a request without it is refused by every entry that needs it,
// in the entry's own error member; the exempt ones answer.
TEST_P(EndpointTableTest, TheClientTokenIsAskedWhereTheTableSays) {
  auto config = defaultServiceConfig();
  config.clientToken = server::sha256("client-token");
  const server::Catalogue catalogue;
  const server::Router router(config, *store_, catalogue);
  for (const server::Endpoint& e : server::endpoints()) {
    const WireForm& w = wire(e);
    SCOPED_TRACE(w.target);
    server::Request request{.method = std::string(w.method),
                            .target = std::string(w.target),
                            .body = std::string(w.body),
                            .userAgent = "Mozilla/5.0",
                            .peer = "127.0.0.1",
                            .forwardedFor = "",
                            .host = "",
                            .tls = false};
    const auto refused = router.handle(request);
    if (e.needsClientToken) {
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(errorText(refused.bytes(), w.errorMember), "this server answers only quarlo clients");
    } else {
      EXPECT_NE(refused.status, 403);
    }
    request.userAgent = "QUARLO/client-token";
    EXPECT_NE(router.handle(request).status, 403);
  }
}

// A wrong method gets a 405 in the entry's error member.
TEST_P(EndpointTableTest, AWrongMethodIsRefusedInTheEndpointsErrorMember) {
  const server::Catalogue catalogue;
  const server::Router router(defaultServiceConfig(), *store_, catalogue);
  for (const server::Endpoint& e : server::endpoints()) {
    const WireForm& w = wire(e);
    SCOPED_TRACE(w.target);
    const std::string wrong = w.alsoGet ? "PUT" : w.method == "GET" ? "POST" : "GET";
    const server::Request request{.method = wrong,
                                  .target = std::string(w.target),
                                  .body = "",
                                  .userAgent = "",
                                  .peer = "127.0.0.1",
                                  .forwardedFor = "",
                                  .host = "",
                                  .tls = false};
    const auto reply = router.handle(request);
    EXPECT_EQ(reply.status, 405);
    EXPECT_FALSE(errorText(reply.bytes(), w.errorMember).empty()) << reply.bytes();
  }
}

// Records the thread of every store call a request may make.
class ThreadRecordingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::vector<std::thread::id> take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void called() override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::this_thread::get_id());
  }
  std::mutex mu_;
  std::vector<std::thread::id> calls_;
};

// Through the real front: an entry that uses the store reaches it only from a worker, never from
// the event loop; an entry that does not never reaches it at all.
TEST_P(EndpointTableTest, TheStoreIsReachedOnlyFromWorkersAndOnlyWhereTheTableSays) {
  ThreadRecordingStore recording(*store_);
  RunningServer::Options options;
  options.config = defaultServiceConfig();
  RunningServer server(recording, std::move(options));
  recording.take();  // the catalogue read at the start
  for (const server::Endpoint& e : server::endpoints()) {
    const WireForm& w = wire(e);
    SCOPED_TRACE(w.target);
    const auto reply = requestFrom("127.0.0.1", server.port(), std::string(w.method), std::string(w.target),
                                   w.method == "POST" ? std::string(w.body) : "");
    EXPECT_NE(reply.status, 0);
    const auto calls = recording.take();
    if (!e.usesStore) {
      EXPECT_TRUE(calls.empty()) << calls.size() << " store calls";
      continue;
    }
    EXPECT_FALSE(calls.empty()) << "the sample request did not reach the store";
    for (const auto& id : calls) EXPECT_NE(id, server.loopThread()) << "the store was called on the event loop";
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Backends, EndpointTableTest, testing::Values(Backend::Sqlite, Backend::Postgres), backendName);

}  // namespace
}  // namespace quarlo::test
