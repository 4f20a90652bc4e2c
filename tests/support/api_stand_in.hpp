#pragma once
// A canned API server on loopback that the selected endpoint points at for the length of a test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "func/srv.hpp"
#include "http_server.hpp"
#include "net/error.hpp"
#include "run.hpp"

namespace quarlo::test {

// What an operation returned and printed.
template <class T>
struct Seen {
  Outcome<T> result;
  std::string printed;
};

template <class T>
Seen<T> capture(boost::asio::awaitable<Outcome<T>> op) {
  testing::internal::CaptureStdout();
  Outcome<T> result = runAwaitable(std::move(op));
  return {std::move(result), testing::internal::GetCapturedStdout()};
}

class ApiServerTest : public testing::Test {
 protected:
  // Every test gets its own server; the address only has to be a loopback one.
  // Answers every request with `reply`.
  void serve(TestReply reply, TestHttpServer::Options options = {.address = "127.0.4.1"}) {
    {
      std::lock_guard lock(mu_);
      reply_ = std::move(reply);
    }
    serveWith(std::move(options), [this](const TestRequest&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
  }
  // Answers with `handler`, which runs on the server's thread.
  void serveWith(TestHttpServer::Options options, Handler handler) {
    const bool tls = options.tls;
    server_ = std::make_unique<TestHttpServer>(std::move(options), std::move(handler));
    func::SelectedSrv() = func::Srv{server_->address(), server_->port(), tls};
  }
  void serve(int status, std::string body) {
    TestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    serve(std::move(reply));
  }

  void SetUp() override { saved_ = func::SelectedSrv(); }
  void TearDown() override { func::SelectedSrv() = saved_; }

  TestHttpServer& server() { return *server_; }

 private:
  func::Srv saved_;
  std::mutex mu_;
  TestReply reply_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace quarlo::test
