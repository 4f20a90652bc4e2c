#include "fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "pg_cluster.hpp"
#include "run.hpp"
#include "server/commands/commands.hpp"
#include "server/endpoints/secrets.hpp"
#include "server/metrics/metrics.hpp"
#include "test_ca.hpp"

namespace quarlo::test {

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

TestDatabase::TestDatabase(Backend backend) {
  if (backend == Backend::Sqlite) {
    char dir[] = "/tmp/quarlo-server-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      skip_ = "mkdtemp failed";
      return;
    }
    dir_ = dir;
    url_ = "sqlite:" + dir_ + "/quarlo.db";
    return;
  }
  std::string why;
  PgCluster* cluster = PgCluster::shared(why);
  if (cluster == nullptr) {
    skip_ = "PostgreSQL cannot run here: " + why;
    return;
  }
  auto db = cluster->createDatabase();
  if (!db) skip_ = db.error();
  else url_ = db.value();
}

TestDatabase::~TestDatabase() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

CommandRun command(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = server::runCommand(args, out, err);
  return {status, out.str(), err.str()};
}

server::ServiceConfig defaultServiceConfig() {
  server::ServiceConfig c;
  c.speedTarget = "speed.lab.test/__down?bytes=500000000";
  c.tcpTarget = "speed.lab.test";
  c.major = 0, c.minor = 1, c.patch = 12;
  c.subToken = server::sha256(kTestSubToken);
  c.subMaxEntries = 100;
  return c;
}

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 100; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

RunningServer::RunningServer(server::Store& store, Options options)
    : store_(store),
      router_(std::move(options.config), store, catalogue_),
      front_(std::make_unique<server::HttpFront>(router_, options.limits, [this](std::string_view line) {
        std::lock_guard lock(mu_);
        log_.emplace_back(line);
      })) {
  std::vector<server::ListenPoint> points = {{false, "127.0.0.1", 0}};
  std::optional<server::TlsFiles> tls;
  if (options.https) {
    char dir[] = "/tmp/quarlo-server-cert-XXXXXX";
    if (mkdtemp(dir) != nullptr) certDir_ = dir;
    const auto issued = TestCa::instance().issue({"127.0.0.1", "localhost"});
    std::ofstream(certDir_ + "/cert.pem") << issued.certPem;
    std::ofstream(certDir_ + "/key.pem") << issued.keyPem;
    tls = server::TlsFiles{certDir_ + "/cert.pem", certDir_ + "/key.pem"};
    points.push_back({true, "127.0.0.1", 0});
  }
  refreshCatalogue();
  if (options.followEvery)
    follower_ = std::make_unique<server::CatalogueFollower>(
        store_, catalogue_,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        },
        options.followEvery);
  // The live codes are followed as serve follows them.
  codes_ = std::make_unique<server::LiveCodesFollower>(store_, router_.liveCodes(), [this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_.emplace_back(line);
  });
  if (Status e = front_->listen(points, tls); !e) ADD_FAILURE() << "listen: " << e.error();
  if (options.metrics) {
    if (Status e = front_->listenMetrics({false, "127.0.0.1", 0}); !e) ADD_FAILURE() << "listen: " << e.error();
  }
  thread_ = std::thread([this] { front_->run(false); });
}

void RunningServer::refreshCatalogue() {
  if (Status e = catalogue_.refresh(store_); !e) ADD_FAILURE() << "catalogue: " << e.error();
}

RunningServer::~RunningServer() {
  stop();
  if (!certDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(certDir_, ec);
  }
}

std::string RunningServer::base() const { return front_->endpoints().at(0); }
std::string RunningServer::tlsBase() const { return front_->endpoints().at(1); }
std::string RunningServer::metricsBase() const { return front_->metricsEndpoint(); }
std::uint16_t RunningServer::port() const {
  const std::string b = base();
  return static_cast<std::uint16_t>(std::stoi(b.substr(b.rfind(':') + 1)));
}

void RunningServer::stop() {
  if (stopped_) return;
  front_->stop();
  thread_.join();
  if (follower_) {
    EXPECT_TRUE(follower_->stop(std::chrono::seconds(30)));
  }
  if (codes_) {
    EXPECT_TRUE(codes_->stop(std::chrono::seconds(30)));
  }
  stopped_ = true;
}

bool RunningServer::stopped() const { return stopped_; }

std::vector<std::string> RunningServer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

namespace {
Response exchange(net::HttpRequest request) {
  net::ExchangeLimits limits;
  limits.timeout = std::chrono::seconds(20);
  return flatten(runAwaitable(net::httpExchange(std::move(request), limits)));
}
}  // namespace

Response httpGet(const std::string& url, std::vector<net::Header> headers) {
  net::HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return exchange(std::move(r));
}

Response httpPost(const std::string& url, std::string body, std::vector<net::Header> headers) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return exchange(std::move(r));
}

int connectLoopback(std::uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawOutcome rawExchange(std::uint16_t port, const std::string& bytes, int waitMs, int gapMs, const std::string& from) {
  using Clock = std::chrono::steady_clock;
  RawOutcome out;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(waitMs);
  const int fd = connectLoopback(port, from);
  if (fd < 0) {
    out.closed = true;
    return out;
  }
  // Reads whatever is there within `ms`; false once the server has closed.
  auto drain = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.received.append(buf, static_cast<std::size_t>(n));
      ms = 0;
    }
    return true;
  };
  bool open = true;
  if (gapMs == 0) {
    open = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  } else {
    for (std::size_t i = 0; open && i < bytes.size() && Clock::now() < deadline; ++i) {
      open = ::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL) == 1 && drain(gapMs);
    }
  }
  while (open && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    open = drain(static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(left, 50))));
  }
  out.closed = !open;
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return out;
}

RawReply requestFrom(const std::string& from, std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& extraHeaders) {
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto raw = rawExchange(port, request, 5000, 0, from);
  RawReply reply;
  const auto end = raw.received.find("\r\n\r\n");
  if (raw.received.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.received.c_str() + 9);
  reply.body = raw.received.substr(end + 4);
  return reply;
}

namespace {

struct Colo {
  const char* iata;
  const char* cca2;
  const char* region;
  const char* city;
  double lat, lon;
};

const Colo kColos[] = {
    {"HKG", "HK", "Asia Pacific", "Hong Kong", 22.308, 113.918},
    {"NRT", "JP", "Asia Pacific", "Tokyo", 35.765, 140.386},
    {"KIX", "JP", "Asia Pacific", "Osaka", 34.427, 135.244},
    {"SIN", "SG", "Asia Pacific", "Singapore", 1.350, 103.994},
    {"ICN", "KR", "Asia Pacific", "Seoul", 37.469, 126.451},
    {"TPE", "TW", "Asia Pacific", "Taipei", 25.078, 121.233},
    {"SYD", "AU", "Oceania", "Sydney", -33.946, 151.177},
    {"BOM", "IN", "Asia Pacific", "Mumbai", 19.089, 72.868},
    {"DXB", "AE", "Middle East", "Dubai", 25.253, 55.364},
    {"FRA", "DE", "Europe", "Frankfurt", 50.033, 8.571},
    {"AMS", "NL", "Europe", "Amsterdam", 52.309, 4.764},
    {"LHR", "GB", "Europe", "London", 51.470, -0.454},
    {"CDG", "FR", "Europe", "Paris", 49.010, 2.548},
    {"MAD", "ES", "Europe", "Madrid", 40.472, -3.561},
    {"LAX", "US", "North America", "Los Angeles", 33.942, -118.408},
    {"SJC", "US", "North America", "San Jose", 37.363, -121.929},
    {"SEA", "US", "North America", "Seattle", 47.449, -122.309},
    {"ORD", "US", "North America", "Chicago", 41.978, -87.905},
    {"DFW", "US", "North America", "Dallas", 32.897, -97.038},
    {"EWR", "US", "North America", "Newark", 40.693, -74.169},
    {"IAD", "US", "North America", "Ashburn", 38.944, -77.456},
    {"YYZ", "CA", "North America", "Toronto", 43.677, -79.631},
    {"MTY", "MX", "North America", "Monterrey", 25.778, -100.107},
    {"GRU", "BR", "South America", "S\u00e3o Paulo", -23.432, -46.470},
    {"JNB", "ZA", "Africa", "Johannesburg", -26.139, 28.246},
};

}  // namespace

std::vector<model::IpInfo> realisticCandidates(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  const std::int64_t tlsPorts[] = {443, 2053, 2083, 2087, 2096, 8443};
  const std::int64_t plainPorts[] = {80, 8080, 8880, 2052, 2082, 2086, 2095};
  const std::int64_t asns[] = {13335, 209242, 132892, 395747, 139242};
  std::vector<model::IpInfo> out;
  for (std::size_t i = 0; i < count; ++i) {
    model::IpInfo c;
    if (rng() % 5 == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "2606:4700:%x::%x", static_cast<unsigned>(rng() % 0xffff),
                    static_cast<unsigned>(i + 1));
      c.IP = buf;
    } else {
      // 104.16.0.0/13 and 172.64.0.0/13, each address used once.
      const unsigned base = (i % 2 == 0) ? (104u << 24 | 16u << 16) : (172u << 24 | 64u << 16);
      const unsigned addr = base + static_cast<unsigned>(i / 2) + 1;
      c.IP = std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
             std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
    }
    c.Tls = rng() % 3 != 0;
    c.Port = c.Tls ? tlsPorts[rng() % 6] : plainPorts[rng() % 7];
    c.SourcePort = 40000 + static_cast<std::int64_t>(rng() % 20000);
    c.IATA = kColos[rng() % std::size(kColos)].iata;
    c.Asn = asns[rng() % 5];
    c.TcpDelay = 5'000'000 + static_cast<std::int64_t>(rng() % 300'000'000);
    c.Speed = static_cast<std::int64_t>(rng() % 80'000);
    out.push_back(std::move(c));
  }
  return out;
}

std::string realisticLocations() {
  std::string out = "[\n";
  for (std::size_t i = 0; i < std::size(kColos); ++i) {
    const auto& c = kColos[i];
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "  {\"iata\": \"%s\", \"lat\": %.3f, \"lon\": %.3f, \"cca2\": \"%s\", \"region\": \"%s\", "
                  "\"city\": \"%s\"}%s\n",
                  c.iata, c.lat, c.lon, c.cca2, c.region, c.city, i + 1 < std::size(kColos) ? "," : "");
    out += buf;
  }
  return out + "]\n";
}

double metricValue(std::string_view name) {
  const std::string text = server::metrics().render();
  std::string prefix = "\n";
  prefix += name;
  prefix += ' ';
  const auto at = text.find(prefix);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no sample " << name;
    return -1;
  }
  return std::stod(text.substr(at + prefix.size()));
}

}  // namespace quarlo::test
