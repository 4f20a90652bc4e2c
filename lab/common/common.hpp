#pragma once
// Pieces every lab daemon shares: configuration files, readiness, signals and TLS contexts.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarlo::lab {

namespace bj = boost::json;
namespace asio = boost::asio;

// A file's whole content; "" when it cannot be read.
std::string readText(const std::string& path);

// Reads and parses a JSON file; a daemon cannot run without its configuration, so a missing
// or malformed file ends the process with a message naming the file.
bj::value loadJson(const std::string& path);

// Typed members of a configuration object; a member of the wrong type ends the process.
std::string text(const bj::object& o, const char* key, const std::string& fallback = "");
std::int64_t integer(const bj::object& o, const char* key, std::int64_t fallback = 0);
double real(const bj::object& o, const char* key, double fallback = 0);
bool flag(const bj::object& o, const char* key, bool fallback = false);
const bj::array& list(const bj::object& o, const char* key);     // empty when absent
const bj::object& object(const bj::object& o, const char* key);  // empty when absent

[[noreturn]] void die(const std::string& message);

// "PROGRAM CONFIG.json [--ready FILE]": the command line of the daemons that read a configuration.
struct DaemonArgs {
  std::string config;
  std::string ready;
};
DaemonArgs parseDaemonArgs(int argc, char** argv, const char* program);

// The lab script waits for this file before it goes on; it holds the daemon's pid.
void writeReadyFile(const std::string& path);

// Ends io.run() on SIGTERM or SIGINT so the daemon exits cleanly.
void stopOnSignals(asio::io_context& io);

// Thousands of listening sockets need more descriptors than the default soft limit.
void raiseFileLimit();

// A TLS server context with one certificate chain and key from PEM files.
std::shared_ptr<asio::ssl::context> serverContext(const std::string& certFile, const std::string& keyFile);

// Chooses the certificate by the name the client asks for (SNI). Names without a context of
// their own, and clients that send no name, get the fallback's certificate.
class SniRouter {
 public:
  explicit SniRouter(std::shared_ptr<asio::ssl::context> fallback);
  void add(const std::vector<std::string>& names, std::shared_ptr<asio::ssl::context> ctx);
  asio::ssl::context& context() { return *fallback_; }

 private:
  static int onServerName(SSL* ssl, int* alert, void* arg);
  std::shared_ptr<asio::ssl::context> fallback_;
  std::map<std::string, std::shared_ptr<asio::ssl::context>> byName_;
};

// Lower-case ASCII copy.
std::string lower(std::string s);

}  // namespace quarlo::lab
