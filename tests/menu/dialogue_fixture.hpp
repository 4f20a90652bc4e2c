#pragma once
// What the dialogue tests share: an API stand-in answering per path, CDN edges that pass the
// probe, a working directory of the test's own, and options restored afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <build_settings.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "console.hpp"
#include "fake_edge.hpp"
#include "func/srv.hpp"
#include "http_server.hpp"
#include "menu/dialogue.hpp"
#include "model/var.hpp"
#include "run.hpp"

namespace quarlo::test {

// The API server: one canned reply per path (the query is not part of the key), 404 otherwise.
class ApiStandIn {
 public:
  ApiStandIn() : server_(listenOn("127.0.6.1"), [this](const TestRequest& r) { return reply(r); }) {}
  func::Srv endpoint() const { return func::Srv{server_.address(), server_.port(), false}; }
  void route(const std::string& path, TestReply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  // Method and target of every request, in arrival order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  // Runs on the server's thread when a request arrives, before it is answered.
  void onRequest(std::function<void(const TestRequest&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  static TestHttpServer::Options listenOn(const std::string& address) {
    TestHttpServer::Options o;
    o.address = address;
    return o;
  }
  TestReply reply(const TestRequest& r) {
    std::lock_guard lock(mu_);
    if (hook_) hook_(r);
    auto found = routes_.find(r.target.substr(0, r.target.find('?')));
    return found == routes_.end() ? replyWith(404, "") : found->second;
  }

  std::mutex mu_;
  std::map<std::string, TestReply> routes_;
  std::function<void(const TestRequest&)> hook_;
  TestHttpServer server_;  // last: stops before what it answers from goes away
};

inline const std::string kSubPath = "/sub-" + std::string(settings::kSubToken) + "/ip";

// The catalogue every dialogue test starts from, and how the dialogue shows it.
inline const std::string kCatalogueText = "ASN信息：\n13335 209242\n\n端口信息：\n443 2053\n\nIATA信息：\nHKG LAX\n";
inline const std::string kPrompt = "输入AS、Port和IATA中间使用空格进行分割(不传入的参数填0)\n";

class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("quarlo-dialogue-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    std::ofstream("locations.json")
        << R"([{"iata":"HKG","lat":22.3,"lon":114.2,"cca2":"HK","region":"Asia Pacific","city":"Hong Kong"}])";

    auto& o = options_;
    o = model::Options{};
    o.gui = false;
    o.max = 10;
    o.speedtest = 0;
    o.tcpurl = std::string(settings::kSpeedtestHost);
    o.url = std::string(settings::kSpeedtestHost) + "/__down?bytes=4000000";

    edgePorts_.push_back(edges_.add("127.0.7.1"));
    edgePorts_.push_back(edges_.add("127.0.7.2"));
    freshApi();
  }

  // A new API stand-in with the standard replies and no requests seen yet.
  void freshApi() {
    api_.reset();
    api_.emplace();
    api_->route("/as", replyWith(200, "[209242,13335]"));
    api_->route("/port", replyWith(200, "[2053,0,443]"));
    api_->route("/iata", replyWith(200, R"(["HKG","LAX"])"));
    api_->route("/ip", replyWith(200, candidates()));
    api_->route(kSubPath, replyWith(200, R"({"uuid":"u-1","ip":"","sub_link":"CODE-123","updated_at":null})"));
  }

  void TearDown() override {
    api_.reset();
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  // The /ip reply naming both edges as plain-HTTP candidates.
  std::string candidates() const {
    return R"([{"ip":"127.0.7.1","port":)" + std::to_string(edgePorts_[0]) + R"(,"tls":false},)" +
           R"({"ip":"127.0.7.2","port":)" + std::to_string(edgePorts_[1]) + R"(,"tls":false}])";
  }

  struct Run {
    menu::Ending ending;
    std::string printed;
  };
  Run run(const std::string& typed = "") {
    std::istringstream in(typed);
    const api::Client client(endpoint_.value_or(api_->endpoint()), console_.console);
    const menu::Ending ending = runAwaitable(menu::runDialogue(in, options_, client));
    return {ending, console_.take()};
  }

  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  ApiStandIn& api() { return *api_; }
  // The endpoint the dialogue's client is bound to: the stand-in, unless told otherwise.
  func::Srv endpoint() const { return endpoint_.value_or(api_->endpoint()); }
  void useEndpoint(func::Srv endpoint) { endpoint_ = std::move(endpoint); }

  model::Options options_;
  const std::vector<std::uint16_t>& edgePorts() const { return edgePorts_; }
  FakeEdges& edges() { return edges_; }
  CapturedConsole& captured() { return console_; }

 private:
  std::optional<func::Srv> endpoint_;
  CapturedConsole console_;
  std::filesystem::path old_, dir_;
  FakeEdges edges_;
  std::vector<std::uint16_t> edgePorts_;
  std::optional<ApiStandIn> api_;
};

}  // namespace quarlo::test
