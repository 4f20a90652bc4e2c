#pragma once
// A canned API server on loopback that the selected endpoint points at for the length of a test.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "console.hpp"
#include "func/srv.hpp"
#include "http_server.hpp"
#include "net/expected.hpp"
#include "run.hpp"

namespace quarlo::test {

// What an operation returned and printed.
template <class T>
struct Seen {
  Split<T> result;
  std::string printed;
};

// Runs an operation that prints on `console`.
template <class T>
Seen<T> capture(boost::asio::awaitable<Expected<T>> op, CapturedConsole& console) {
  console.take();
  Split<T> result = split(runAwaitable(std::move(op)));
  return {std::move(result), console.take()};
}

// A test whose API client talks to a server of the test's own and prints on a captured console.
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
    useEndpoint(func::Srv{server_->address(), server_->port(), tls});
  }
  // Points the client at another endpoint.
  void useEndpoint(func::Srv endpoint) { client_.emplace(std::move(endpoint), console_.console); }
  void serve(int status, std::string body) {
    TestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    serve(std::move(reply));
  }

  TestHttpServer& server() { return *server_; }
  // The client of the endpoint in use: the server served last, unless told otherwise.
  const api::Client& client() {
    if (!client_) useEndpoint(func::Srv{"127.0.4.250", 9, false});
    return *client_;
  }
  template <class T>
  Seen<T> capture(boost::asio::awaitable<Expected<T>> op) {
    return test::capture(std::move(op), console_);
  }
  CapturedConsole& console() { return console_; }

 private:
  CapturedConsole console_;
  std::optional<api::Client> client_;
  std::mutex mu_;
  TestReply reply_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace quarlo::test
