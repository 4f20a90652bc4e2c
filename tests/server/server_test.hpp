#pragma once
// The fixture of the endpoint tests: every test runs once per storage backend.
#include <gtest/gtest.h>

#include <memory>

#include "fixture.hpp"
#include "server/endpoints/secrets.hpp"

namespace quarlo::test {

class ServerTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->skip().empty()) GTEST_SKIP() << db_->skip();
    auto opened = server::openStore(db_->url(), 3);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(opened.value());
  }

  RunningServer& serve(RunningServer::Options options) {
    server_ = std::make_unique<RunningServer>(*store_, std::move(options));
    return *server_;
  }
  RunningServer& serve() {
    RunningServer::Options options;
    options.config = defaultServiceConfig();
    return serve(std::move(options));
  }

  // Stores candidates as the import command does (fresh uuids where none is given).
  void import(std::vector<model::IpInfo> list, bool replace = false) {
    for (auto& c : list)
      if (c.Uuid.empty()) c.Uuid = server::randomUuid();
    auto counts = store_->importCandidates(list, replace, server::nowNanos());
    ASSERT_TRUE(counts) << counts.error();
    if (server_) server_->refreshCatalogue();
  }

  std::string url(const std::string& target) const { return server_->base() + target; }
  std::string uploadUrl(std::string_view token = kTestSubToken) const {
    return url("/sub-" + std::string(token) + "/ip");
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<server::Store> store_;
  std::unique_ptr<RunningServer> server_;
};

inline model::IpInfo candidate(const std::string& ip, std::int64_t port, const std::string& iata, std::int64_t asn,
                               bool tls = true) {
  model::IpInfo c;
  c.IP = ip;
  c.Port = port;
  c.IATA = iata;
  c.Asn = asn;
  c.Tls = tls;
  return c;
}

}  // namespace quarlo::test
