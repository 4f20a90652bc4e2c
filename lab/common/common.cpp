#include "common/common.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarlo::lab {

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bj::value loadJson(const std::string& path) {
  if (!std::ifstream(path)) die("cannot read " + path);
  boost::system::error_code ec;
  bj::value v = bj::parse(readText(path), ec);
  if (ec) die(path + ": " + ec.message());
  return v;
}

namespace {
const bj::value* member(const bj::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}
}  // namespace

std::string text(const bj::object& o, const char* key, const std::string& fallback) {
  const bj::value* v = member(o, key);
  if (!v) return fallback;
  if (!v->is_string()) die(std::string("configuration: \"") + key + "\" must be a string");
  return std::string(v->get_string());
}

std::int64_t integer(const bj::object& o, const char* key, std::int64_t fallback) {
  const bj::value* v = member(o, key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  die(std::string("configuration: \"") + key + "\" must be an integer");
}

double real(const bj::object& o, const char* key, double fallback) {
  const bj::value* v = member(o, key);
  if (!v) return fallback;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  die(std::string("configuration: \"") + key + "\" must be a number");
}

bool flag(const bj::object& o, const char* key, bool fallback) {
  const bj::value* v = member(o, key);
  if (!v) return fallback;
  if (!v->is_bool()) die(std::string("configuration: \"") + key + "\" must be true or false");
  return v->get_bool();
}

const bj::array& list(const bj::object& o, const char* key) {
  static const bj::array empty;
  const bj::value* v = member(o, key);
  if (!v) return empty;
  if (!v->is_array()) die(std::string("configuration: \"") + key + "\" must be an array");
  return v->get_array();
}

const bj::object& object(const bj::object& o, const char* key) {
  static const bj::object empty;
  const bj::value* v = member(o, key);
  if (!v) return empty;
  if (!v->is_object()) die(std::string("configuration: \"") + key + "\" must be an object");
  return v->get_object();
}

DaemonArgs parseDaemonArgs(int argc, char** argv, const char* program) {
  DaemonArgs out;
  const std::string usage = std::string("usage: ") + program + " CONFIG.json [--ready FILE]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ready" && i + 1 < argc) out.ready = argv[++i];
    else if (out.config.empty() && !arg.empty() && arg[0] != '-') out.config = arg;
    else die(usage);
  }
  if (out.config.empty()) die(usage);
  return out;
}

void writeReadyFile(const std::string& path) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d\n", getpid());
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void stopOnSignals(asio::io_context& io) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([&io, signals](const boost::system::error_code&, int) { io.stop(); });
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::shared_ptr<asio::ssl::context> serverContext(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (!ec) ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) die("cannot load the certificate " + certFile + " / " + keyFile + ": " + ec.message());
  return ctx;
}

SniRouter::SniRouter(std::shared_ptr<asio::ssl::context> fallback) : fallback_(std::move(fallback)) {
  SSL_CTX_set_tlsext_servername_callback(fallback_->native_handle(), &SniRouter::onServerName);
  SSL_CTX_set_tlsext_servername_arg(fallback_->native_handle(), this);
}

void SniRouter::add(const std::vector<std::string>& names, std::shared_ptr<asio::ssl::context> ctx) {
  for (const auto& n : names) byName_[lower(n)] = ctx;
}

int SniRouter::onServerName(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<SniRouter*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_OK;
  auto it = self->byName_.find(lower(name));
  if (it != self->byName_.end()) SSL_set_SSL_CTX(ssl, it->second->native_handle());
  return SSL_TLSEXT_ERR_OK;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace quarlo::lab
