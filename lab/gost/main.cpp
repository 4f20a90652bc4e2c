// quarlo-lab-gost: a stand-in for a GOST 3 proxy. Its web API keeps service and admission
// objects and answers the way GOST 3 does; each service really listens on its address and
// forwards TCP to its nodes in turn (round robin), admitting only clients its admissions allow.
//
//   quarlo-lab-gost [--api ADDRESS:PORT] [--legacy-duplicate] [--state FILE] [--ready FILE]
//   quarlo-lab-gost --notify FILE --api ADDRESS:PORT [--ready FILE]
//
// --legacy-duplicate answers a duplicate create with the older text
// {"code":40002,"msg":"object duplicated"} instead of GOST 3's
// {"code":40002,"msg":"service NAME already exists"}. --state receives the whole configuration
// as JSON after every change, as GET /config also shows it.
//
// With --notify it is no GOST but the receiver of the tool's notifications, a webhook: each POST,
// whatever its path, is answered 204 and its body appended to FILE as one line (line breaks
// become spaces); a body over 64 KiB is refused with 413 and not kept.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/common.hpp"
#include "common/serve.hpp"

using namespace quarlo::lab;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Matcher {
  asio::ip::address network;
  unsigned prefix = 0;
  bool matches(const asio::ip::address& a) const {
    if (a.is_v4() != network.is_v4()) return false;
    if (a.is_v4()) return prefixEqual(a.to_v4().to_bytes().data(), network.to_v4().to_bytes().data(), prefix);
    return prefixEqual(a.to_v6().to_bytes().data(), network.to_v6().to_bytes().data(), prefix);
  }
  static bool prefixEqual(const unsigned char* a, const unsigned char* b, unsigned bits) {
    for (unsigned i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
      const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
      if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
  }
};

struct Admission {
  bj::object doc;
  bool whitelist = false;
  std::vector<Matcher> matchers;
};

struct Node {
  std::string name, addr;
};

struct Service {
  bj::object doc;
  std::string addr;
  std::vector<std::string> admissions;
  std::vector<Node> nodes;
  std::size_t next = 0;
  std::shared_ptr<tcp::acceptor> acceptor;
};

constexpr std::size_t kNotificationLimit = 64 * 1024;

struct Gost {
  explicit Gost(asio::io_context& context) : io(context) {}
  asio::io_context& io;
  bool legacyDuplicate = false;
  std::string statePath;
  std::string notificationLog;  // set: the notify receiver, not GOST
  std::map<std::string, Service> services;
  std::map<std::string, Admission> admissions;
};

struct ApiError {
  unsigned status;
  int code;
  std::string msg;
};

std::string errorBody(const ApiError& e) {
  return "{\"code\":" + std::to_string(e.code) + ",\"msg\":" + bj::serialize(bj::value(e.msg)) + "}";
}

// "host:port", "[v6]:port" or a bare IPv6 address followed by ":port", as node addresses come.
bool splitHostPort(const std::string& addr, std::string& host, unsigned short& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::stoul(p);
  if (v > 65535) return false;
  port = static_cast<unsigned short>(v);
  return true;
}

// The whole configuration, as GET /config shows it.
std::string configDocument(const Gost& g) {
  bj::object root;
  bj::array services, admissions;
  for (const auto& [name, s] : g.services) services.push_back(s.doc);
  for (const auto& [name, a] : g.admissions) admissions.push_back(a.doc);
  root["services"] = std::move(services);
  root["admissions"] = std::move(admissions);
  return bj::serialize(root);
}

void saveState(const Gost& g) {
  if (g.statePath.empty()) return;
  const std::string tmp = g.statePath + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    const std::string text = configDocument(g) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), g.statePath.c_str());
  }
}

// A dual-stack listener reports IPv4 clients in their mapped IPv6 form; admissions name IPv4 networks.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool allowed(const Gost& g, const Service& s, const asio::ip::address& client) {
  for (const auto& name : s.admissions) {
    auto it = g.admissions.find(name);
    if (it == g.admissions.end()) continue;
    bool hit = false;
    for (const auto& m : it->second.matchers) hit = hit || m.matches(client);
    if (it->second.whitelist != hit) return false;
  }
  return true;
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple); wec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::socket client, Gost& g, std::string serviceName) {
  boost::system::error_code ec;
  const auto remote = client.remote_endpoint(ec);
  if (ec) co_return;
  const auto peerAddress = unmapped(remote.address());
  const std::string peer = peerAddress.to_string();
  auto it = g.services.find(serviceName);
  if (it == g.services.end()) co_return;
  Service& s = it->second;
  if (!allowed(g, s, peerAddress)) {
    std::printf("%s: refused %s by admission\n", serviceName.c_str(), peer.c_str());
    std::fflush(stdout);
    co_return;
  }
  if (s.nodes.empty()) {
    std::printf("%s: no nodes for %s\n", serviceName.c_str(), peer.c_str());
    std::fflush(stdout);
    co_return;
  }
  const Node node = s.nodes[s.next++ % s.nodes.size()];
  std::string host;
  unsigned short port = 0;
  asio::ip::address address;
  if (splitHostPort(node.addr, host, port)) address = asio::ip::make_address(host, ec);
  if (host.empty() || ec) {
    std::printf("%s: bad node address %s\n", serviceName.c_str(), node.addr.c_str());
    std::fflush(stdout);
    co_return;
  }
  beast::tcp_stream upstream(client.get_executor());
  upstream.expires_after(std::chrono::seconds(3));
  if (auto [cec] = co_await upstream.async_connect(tcp::endpoint(address, port), kTuple); cec) {
    std::printf("%s: %s -> %s failed: %s\n", serviceName.c_str(), peer.c_str(), node.addr.c_str(),
                cec.message().c_str());
    std::fflush(stdout);
    co_return;
  }
  upstream.expires_never();
  std::printf("%s: %s -> %s\n", serviceName.c_str(), peer.c_str(), node.addr.c_str());
  std::fflush(stdout);
  tcp::socket server = upstream.release_socket();
  // A relay that stays silent for two minutes is closed; lab runs are far shorter.
  asio::steady_timer idle(client.get_executor(), std::chrono::minutes(2));
  co_await ((pump(client, server) && pump(server, client)) || idle.async_wait(asio::use_awaitable));
}

asio::awaitable<void> serviceLoop(std::shared_ptr<tcp::acceptor> acceptor, Gost& g, std::string name) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(g.io, forward(std::move(socket), g, name), asio::detached);
  }
}

std::optional<ApiError> listenService(Gost& g, const std::string& name, Service& s) {
  std::string host;
  unsigned short port = 0;
  if (!splitHostPort(s.addr, host, port)) return ApiError{400, 40001, "invalid service address " + s.addr};
  boost::system::error_code ec;
  const auto address = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) return ApiError{400, 40001, "invalid service address " + s.addr};
  std::string error;
  auto acceptor = listenOn(g.io, tcp::endpoint(address, port), error, 256);
  if (!acceptor) return ApiError{500, 40003, "create service " + name + " failed: " + error};
  s.acceptor = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  asio::co_spawn(g.io, serviceLoop(s.acceptor, g, name), asio::detached);
  return std::nullopt;
}

void stopService(Service& s) {
  if (!s.acceptor) return;
  boost::system::error_code ec;
  s.acceptor->close(ec);
  s.acceptor.reset();
}

std::optional<ApiError> decodeService(const bj::value& body, Service& out) {
  if (!body.is_object()) return ApiError{400, 40001, "object invalid"};
  const auto& o = body.as_object();
  out.doc = o;
  auto str = [&](const bj::object& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
  };
  out.addr = str(o, "addr");
  if (auto it = o.find("admissions"); it != o.end() && it->value().is_array())
    for (const auto& a : it->value().get_array())
      if (a.is_string()) out.admissions.emplace_back(a.get_string());
  if (auto fw = o.find("forwarder"); fw != o.end() && fw->value().is_object())
    if (auto nodes = fw->value().get_object().find("nodes");
        nodes != fw->value().get_object().end() && nodes->value().is_array())
      for (const auto& n : nodes->value().get_array())
        if (n.is_object()) out.nodes.push_back({str(n.get_object(), "name"), str(n.get_object(), "addr")});
  return std::nullopt;
}

std::optional<ApiError> decodeAdmission(const bj::value& body, Admission& out) {
  if (!body.is_object()) return ApiError{400, 40001, "object invalid"};
  const auto& o = body.as_object();
  out.doc = o;
  if (auto it = o.find("whitelist"); it != o.end() && it->value().is_bool()) out.whitelist = it->value().get_bool();
  if (auto it = o.find("matchers"); it != o.end() && it->value().is_array()) {
    for (const auto& m : it->value().get_array()) {
      if (!m.is_string()) continue;
      std::string text(m.get_string());
      Matcher matcher;
      const auto slash = text.find('/');
      boost::system::error_code ec;
      matcher.network = asio::ip::make_address(text.substr(0, slash), ec);
      if (ec) continue;  // GOST also takes host names; the lab has no use for them
      const unsigned full = matcher.network.is_v4() ? 32 : 128;
      matcher.prefix = slash == std::string::npos ? full : static_cast<unsigned>(std::atoi(text.c_str() + slash + 1));
      if (matcher.prefix > full) continue;
      out.matchers.push_back(matcher);
    }
  }
  return std::nullopt;
}

std::string nameOf(const bj::object& doc) {
  auto it = doc.find("name");
  return it != doc.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

struct ApiReply {
  unsigned status = 200;
  std::string body = "{\"msg\":\"OK\"}";
};

ApiReply fromError(const ApiError& e) { return {e.status, errorBody(e)}; }

// One write of the whole line with O_APPEND, so a reader never sees half of it.
ApiReply receiveNotification(const std::string& logPath, const Request& req) {
  if (req.method() != http::verb::post) return {405, "method not allowed\n"};
  if (req.body().size() > kNotificationLimit) return {413, "a notification is 64 KiB at most\n"};
  std::string line = req.body();
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  line += '\n';
  const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (fd >= 0) close(fd);
  if (!written) return {500, "cannot append to " + logPath + "\n"};
  return {204, ""};
}

ApiReply handle(Gost& g, const Request& req) {
  if (!g.notificationLog.empty()) return receiveNotification(g.notificationLog, req);
  const std::string target(req.target());
  const auto method = req.method();
  if (method == http::verb::get && (target == "/config" || target.rfind("/config?", 0) == 0))
    return {200, configDocument(g)};
  const bool isService = target.rfind("/config/services", 0) == 0;
  const bool isAdmission = target.rfind("/config/admissions", 0) == 0;
  if (!isService && !isAdmission) return {404, "404 page not found\n"};
  const std::string base = isService ? "/config/services" : "/config/admissions";
  const std::string kind = isService ? "service" : "admission";
  std::string name;
  if (target.size() > base.size()) {
    if (target[base.size()] != '/') return {404, "404 page not found\n"};
    name = target.substr(base.size() + 1);
  }
  const bool exists = isService ? g.services.count(name) > 0 : g.admissions.count(name) > 0;
  const ApiError notFound{400, 40004, g.legacyDuplicate ? "object not found" : kind + " " + name + " not found"};

  if (method == http::verb::delete_ && !name.empty()) {
    if (!exists) return fromError(notFound);
    if (isService) {
      stopService(g.services[name]);
      g.services.erase(name);
    } else {
      g.admissions.erase(name);
    }
    saveState(g);
    return {};
  }
  if (method != http::verb::post && method != http::verb::put) return {405, "method not allowed\n"};
  if ((method == http::verb::post) != name.empty()) return {404, "404 page not found\n"};

  boost::system::error_code ec;
  bj::value body = bj::parse(req.body(), ec);
  if (ec || !body.is_object()) return fromError({400, 40001, "object invalid"});
  if (method == http::verb::post) {
    name = nameOf(body.get_object());
    if (name.empty()) return fromError({400, 40001, "object invalid"});
    const bool dup = isService ? g.services.count(name) > 0 : g.admissions.count(name) > 0;
    if (dup)
      return fromError({400, 40002, g.legacyDuplicate ? "object duplicated" : kind + " " + name + " already exists"});
  } else {
    if (!exists) return fromError(notFound);
    body.get_object()["name"] = name;  // the path names the object, whatever the body says
  }

  if (isAdmission) {
    Admission a;
    if (auto e = decodeAdmission(body, a)) return fromError(*e);
    g.admissions[name] = std::move(a);
  } else {
    Service fresh;
    if (auto e = decodeService(body, fresh)) return fromError(*e);
    auto old = g.services.find(name);
    if (old != g.services.end() && old->second.addr == fresh.addr && old->second.acceptor) {
      fresh.acceptor = old->second.acceptor;  // same address: keep listening, change only the nodes
    } else {
      if (old != g.services.end()) stopService(old->second);
      if (auto e = listenService(g, name, fresh)) {
        if (old != g.services.end()) g.services.erase(old);
        saveState(g);
        return fromError(*e);
      }
    }
    g.services[name] = std::move(fresh);
  }
  saveState(g);
  return {};
}

asio::awaitable<void> apiConnection(tcp::socket socket, Gost& g) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (int i = 0; i < 100; ++i) {
    stream.expires_after(std::chrono::seconds(30));
    auto req = co_await readRequest(stream, buffer, 1 << 20);
    if (!req) break;
    const ApiReply reply = handle(g, *req);
    std::printf("%s %s -> %u %s\n", std::string(req->method_string()).c_str(), std::string(req->target()).c_str(),
                reply.status, reply.body.c_str());
    std::fflush(stdout);
    if (!co_await writeReply(stream, reply.status, "application/json", reply.body, req->keep_alive())) break;
    if (!req->keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> apiLoop(tcp::acceptor acceptor, Gost& g) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(g.io, apiConnection(std::move(socket), g), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  asio::io_context io(1);
  Gost g(io);
  std::string api = "127.0.0.1:18080", readyPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--legacy-duplicate") g.legacyDuplicate = true;
    else if (arg == "--api" && i + 1 < argc) api = argv[++i];
    else if (arg == "--state" && i + 1 < argc) g.statePath = argv[++i];
    else if (arg == "--ready" && i + 1 < argc) readyPath = argv[++i];
    else if (arg == "--notify" && i + 1 < argc) g.notificationLog = argv[++i];
    else
      die("usage: quarlo-lab-gost [--api ADDRESS:PORT] [--legacy-duplicate] [--state FILE] [--ready FILE]\n"
          "       quarlo-lab-gost --notify FILE --api ADDRESS:PORT [--ready FILE]");
  }
  std::string host, error;
  unsigned short port = 0;
  boost::system::error_code ec;
  if (!splitHostPort(api, host, port)) die("gost: bad --api " + api);
  const auto address = asio::ip::make_address(host, ec);
  if (ec) die("gost: bad --api " + api);
  auto acceptor = listenOn(io, tcp::endpoint(address, port), error, 256);
  if (!acceptor) die("gost: " + error);
  asio::co_spawn(io, apiLoop(std::move(*acceptor), g), asio::detached);
  saveState(g);
  stopOnSignals(io);
  writeReadyFile(readyPath);
  io.run();
  return 0;
}
