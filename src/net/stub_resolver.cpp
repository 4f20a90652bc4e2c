#include "net/stub_resolver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "net/dns.hpp"

namespace quarlo::net::stub {

using boost::asio::ip::address;

namespace {

constexpr std::size_t kMaxServers = 3;
constexpr std::size_t kUdpReplyCap = 512;  // no EDNS0 is offered: a larger answer comes over TCP
constexpr std::size_t kTcpReplyCap = 65535;
constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Each line of `text` without its comment ('#' or ';' to the end), as words.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = line.substr(0, line.find_first_of("#;"));
    auto w = words(line);
    if (!w.empty()) f(w);
  }
}

// A small positive number from an option's value; `fallback` for anything else.
int optionValue(std::string_view text, int fallback, int cap) {
  int value = 0;
  if (text.empty() || text.size() > 3) return fallback;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value < 1 ? 1 : std::min(value, cap);
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The server's socket address, and its length.
std::pair<sockaddr_storage, socklen_t> socketAddress(const NameServer& server) {
  sockaddr_storage storage{};
  if (server.address.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(server.port);
    const auto bytes = server.address.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    return {storage, sizeof(sockaddr_in)};
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(server.port);
  const auto v6 = server.address.to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  in6->sin6_scope_id = v6.scope_id();
  return {storage, sizeof(sockaddr_in6)};
}

// A socket of `type` connected to the server, its reads and writes limited to `timeout`; -1 if
// none could be made.
int connectedSocket(const NameServer& server, int type, std::chrono::milliseconds timeout) {
  auto [storage, length] = socketAddress(server);
  const int fd = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect() too
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `wire` is the reply to `request`: same ID, the reply bit set, the same question.
bool answers(std::string_view wire, std::string_view request) {
  constexpr std::size_t kHeader = 12;
  if (wire.size() < request.size() || request.size() < kHeader) return false;
  if (wire.substr(0, 2) != request.substr(0, 2)) return false;
  if ((static_cast<unsigned char>(wire[2]) & 0x80) == 0) return false;
  if (wire.substr(4, 2) != request.substr(4, 2)) return false;  // one question
  // The question as we wrote it; servers echo it, case included (0x20 aside, which we do not use).
  return lower(wire.substr(kHeader, request.size() - kHeader)) == lower(request.substr(kHeader));
}

std::string udpExchange(const NameServer& server, const std::string& request, std::chrono::milliseconds timeout) {
  Socket socket(connectedSocket(server, SOCK_DGRAM, timeout));
  if (socket.fd() < 0) return {};
  if (::send(socket.fd(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return {};
  // Stray datagrams (an old reply, a forged one) are skipped until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(kUdpReplyCap, '\0');
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    const auto n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return {};  // a refused port, mostly: nothing listens there
    std::string_view reply(buffer.data(), static_cast<std::size_t>(n));
    if (answers(reply, request)) return std::string(reply);
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receiveAll(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (std::size_t got = 0; got < size;) {
    // SO_RCVTIMEO bounds each read; the deadline bounds a server that trickles.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const auto n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string tcpExchange(const NameServer& server, const std::string& request, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Socket socket(connectedSocket(server, SOCK_STREAM, timeout));
  if (socket.fd() < 0) return {};
  std::string framed{static_cast<char>(request.size() >> 8), static_cast<char>(request.size() & 0xFF)};
  framed += request;
  if (!sendAll(socket.fd(), framed)) return {};
  unsigned char length[2];
  if (!receiveAll(socket.fd(), reinterpret_cast<char*>(length), 2, deadline)) return {};
  std::string reply(static_cast<std::size_t>(length[0]) << 8 | length[1], '\0');
  if (reply.size() > kTcpReplyCap || !receiveAll(socket.fd(), reply.data(), reply.size(), deadline)) return {};
  return answers(reply, request) ? reply : std::string();
}

bool truncated(std::string_view wire) { return (static_cast<unsigned char>(wire[2]) & 0x02) != 0; }

}  // namespace

ResolverConfig parseResolvConf(std::string_view text) {
  ResolverConfig config;
  forEachLine(text, [&](const std::vector<std::string_view>& w) {
    if (w[0] == "nameserver" && w.size() >= 2 && config.servers.size() < kMaxServers) {
      std::string text(w[1]);
      // An IPv6 link-local server may carry its interface ("fe80::1%eth0"): Asio reads that too.
      boost::system::error_code ec;
      const auto parsed = boost::asio::ip::make_address(text, ec);
      if (!ec) config.servers.push_back({parsed, 53});
    } else if (w[0] == "options") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i].starts_with("timeout:"))
          config.timeout = std::chrono::seconds(optionValue(w[i].substr(8), 5, kMaxTimeoutSeconds));
        else if (w[i].starts_with("attempts:")) config.attempts = optionValue(w[i].substr(9), 2, kMaxAttempts);
      }
    }
  });
  if (config.servers.empty()) config.servers.push_back({boost::asio::ip::make_address("127.0.0.1"), 53});
  return config;
}

std::vector<address> hostsAddresses(std::string_view text, std::string_view name) {
  std::string wanted = lower(name);
  if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
  std::vector<address> out;
  forEachLine(text, [&](const std::vector<std::string_view>& w) {
    if (w.size() < 2) return;
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(w[0]), ec);
    if (ec) return;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (lower(w[i]) == wanted) {
        if (std::find(out.begin(), out.end(), parsed) == out.end()) out.push_back(parsed);
        return;
      }
    }
  });
  return out;
}

Expected<std::string> query(const ResolverConfig& config, std::string_view name, std::uint16_t type) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(rng));
  auto request = dns::encodeQuery(id, name, type, dns::kClassIN);
  if (!request) return request.failure();
  // SERVFAIL and REFUSED mean this server cannot help: the next one may.
  std::string lastProblem = "no reply from the name servers";
  for (int round = 0; round < config.attempts; ++round) {
    for (const auto& server : config.servers) {
      std::string reply = udpExchange(server, *request, config.timeout);
      if (!reply.empty() && truncated(reply)) reply = tcpExchange(server, *request, config.timeout);
      if (reply.empty()) continue;
      const auto rcode = static_cast<unsigned char>(reply[3]) & 0x0F;
      if (rcode == dns::kRcodeNoError || rcode == dns::kRcodeNameError) return reply;
      lastProblem = "the name servers answered with code " + std::to_string(rcode);
    }
  }
  return fail("dns: " + lastProblem);
}

Expected<std::vector<address>> lookupHost(std::string_view name, const ResolverConfig& config,
                                          std::string_view hostsText) {
  auto listed = hostsAddresses(hostsText, name);
  if (!listed.empty()) return listed;
  std::vector<address> found;
  std::string problem;
  for (const std::uint16_t type : {dns::kTypeA, dns::kTypeAAAA}) {
    auto reply = query(config, name, type);
    if (!reply) {
      problem = reply.error();
      continue;
    }
    auto message = dns::decodeMessage(*reply);
    if (!message) {
      problem = "dns: " + message.error();
      continue;
    }
    // The reply answers our question (query checked it); the server follows any CNAME chain, and
    // only the addresses it ends in are taken.
    for (const auto& record : message->answers) {
      if (record.cls != dns::kClassIN || record.type != type) continue;
      if (type == dns::kTypeA && record.rdata.size() == 4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), record.rdata.data(), bytes.size());
        found.emplace_back(boost::asio::ip::address_v4(bytes));
      } else if (type == dns::kTypeAAAA && record.rdata.size() == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), record.rdata.data(), bytes.size());
        found.emplace_back(boost::asio::ip::address_v6(bytes));
      }
    }
  }
  if (!found.empty()) return found;
  // Both questions answered, neither with an address: the name has none.
  if (problem.empty()) return fail("no such host");
  return fail(problem);
}

ResolverConfig systemConfig() { return parseResolvConf(readFile(kResolvConfPath)); }

std::string systemHosts() { return readFile(kHostsPath); }

}  // namespace quarlo::net::stub
