#include "fake_edge.hpp"

#include <build_settings.hpp>

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace quarlo::test {

std::string traceBody(const std::string& agent, const std::string& colo) {
  return "fl=29f1\nh=" + std::string(settings::kSpeedtestHost) +
         "\nip=198.18.0.1\nts=1700000000.123\nvisit_scheme=https\nuag=" + agent + "\ncolo=" + colo +
         "\nsliver=none\nhttp=http/"
         "1.1\nloc=HK\ntls=TLSv1.3\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";
}

TestReply traceReply(const TestRequest& request, const std::string& colo) {
  TestReply reply;
  reply.body = traceBody(request.header("User-Agent"), colo);
  reply.headers.push_back({"Content-Type", "text/plain"});
  return reply;
}

std::string requestHost(const TestRequest& request) {
  std::string host = request.header("Host");
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  return host;
}

FakeEdges::FakeEdges(Options options) : options_(std::move(options)) {
  if (options_.certNames.empty())
    options_.certNames = {std::string(settings::kSpeedtestHost), std::string(settings::kPortcheckHost)};
  if (options_.portcheckHost.empty()) options_.portcheckHost = settings::kPortcheckHost;
}

std::uint16_t FakeEdges::add(const std::string& address, FakeEdge edge, std::uint16_t port) {
  // The server reports the address it was reached on in its canonical text form.
  const std::string key = boost::asio::ip::make_address(address).to_string();
  {
    std::lock_guard lock(mu_);
    edges_[key] = std::make_shared<const FakeEdge>(std::move(edge));
  }
  if (!server_) {
    TestHttpServer::Options server;
    server.address = address;
    server.port = port;
    server.tls = options_.tls;
    server.certNames = options_.certNames;
    server_ = std::make_unique<TestHttpServer>(server, [this](const TestRequest& r) { return answer(r); });
    return server_->port();
  }
  return server_->listen(address, port);
}

TestReply FakeEdges::answer(const TestRequest& request) {
  std::shared_ptr<const FakeEdge> edge;
  {
    std::lock_guard lock(mu_);
    if (auto found = edges_.find(request.localAddress); found != edges_.end()) edge = found->second;
  }
  TestReply reply;
  if (!edge) {
    reply.status = 404;
    return reply;
  }
  if (request.target == "/ws") {
    if (edge->webSocket) return edge->webSocket(request);
    reply.websocket.emplace();
    return reply;
  }
  if (request.target.ends_with("/cdn-cgi/trace"))
    return edge->trace ? edge->trace(request) : traceReply(request, edge->colo);
  if (requestHost(request) == options_.portcheckHost && request.target == "/") {
    if (edge->portCheck) return edge->portCheck(request);
    reply.body = "40000";
    return reply;
  }
  if (edge->download) return edge->download(request);
  std::uint64_t bytes = 0;
  if (const auto at = request.target.find("bytes="); at != std::string::npos) {
    const char* begin = request.target.data() + at + 6;
    std::from_chars(begin, request.target.data() + request.target.size(), bytes);
  }
  reply.streamBytes = bytes;
  return reply;
}

}  // namespace quarlo::test
