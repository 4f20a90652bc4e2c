// The metrics listener: /metrics read line by line against the Prometheus text exposition
// format, the figures it reports after known traffic, and the separation from the API listeners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "server/commands/commands.hpp"
#include "server/front/metrics_reply.hpp"
#include "server/metrics/metrics.hpp"
#include "server/store/pool.hpp"
#include "server_test.hpp"

namespace quarlo::test {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

// A scrape as read by a strict reader of the text format (version 0.0.4). Every rule broken is
// one entry of `errors`, naming its line.
struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<Sample> samples;
  std::vector<std::string> errors;

  double value(const std::string& name, const Labels& labels = {}) const {
    for (const auto& s : samples)
      if (s.name == name && s.labels == labels) return s.value;
    return 0;  // a series not yet exported has counted nothing
  }
};

const std::regex kMetricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabelName("[a-zA-Z_][a-zA-Z0-9_]*");

// The family a sample belongs to: histograms export name_bucket, name_sum and name_count.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      if (auto it = types.find(base); it != types.end() && it->second == "histogram") return base;
    }
  }
  return name;
}

// `{a="x",b="y"}` starting at text[pos]; escapes \\ \" \n in values.
bool parseLabels(const std::string& text, std::size_t& pos, Labels& labels, std::string& why) {
  ++pos;  // '{'
  while (pos < text.size() && text[pos] != '}') {
    const auto eq = text.find('=', pos);
    if (eq == std::string::npos) return why = "label without '='", false;
    const std::string name = text.substr(pos, eq - pos);
    if (!std::regex_match(name, kLabelName)) return why = "bad label name '" + name + "'", false;
    if (eq + 1 >= text.size() || text[eq + 1] != '"') return why = "label value not quoted", false;
    std::string value;
    std::size_t i = eq + 2;
    for (; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') {
        if (++i >= text.size()) return why = "escape at end of line", false;
        if (text[i] == 'n') value += '\n';
        else if (text[i] == '\\' || text[i] == '"') value += text[i];
        else return why = "unknown escape", false;
      } else {
        value += text[i];
      }
    }
    if (i >= text.size()) return why = "unterminated label value", false;
    if (!labels.emplace(name, value).second) return why = "label '" + name + "' repeated", false;
    pos = i + 1;
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos >= text.size()) return why = "unterminated label set", false;
  ++pos;  // '}'
  return true;
}

bool parseValue(const std::string& text, double& out) {
  if (text == "+Inf") return out = INFINITY, true;
  if (text == "-Inf") return out = -INFINITY, true;
  if (text == "NaN") return out = NAN, true;
  std::size_t used = 0;
  try {
    out = std::stod(text, &used);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

Exposition parseExposition(const std::string& text) {
  Exposition e;
  std::set<std::string> helped, finished;
  std::string current;  // the family whose samples are being read
  if (!text.empty() && text.back() != '\n') e.errors.push_back("the last line does not end with a newline");
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    auto bad = [&](const std::string& why) {
      e.errors.push_back("line " + std::to_string(n) + ": " + why + ": " + line);
    };
    if (line.empty()) {
      bad("empty line");
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::istringstream words(line.substr(7));
      std::string name, rest;
      words >> name;
      std::getline(words, rest);
      if (!std::regex_match(name, kMetricName)) bad("bad metric name");
      if (line[2] == 'H') {
        if (!helped.insert(name).second) bad("second HELP for " + name);
        if (rest.size() < 2) bad("HELP without text");
        continue;
      }
      const std::string type = rest.empty() ? "" : rest.substr(1);
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
      if (!kTypes.count(type)) bad("unknown type '" + type + "'");
      if (!e.types.emplace(name, type).second) bad("second TYPE for " + name);
      if (finished.count(name) || current == name) bad("TYPE after samples of " + name);
      continue;
    }
    if (line[0] == '#') continue;  // a comment

    Sample s;
    std::size_t pos = line.find_first_of("{ ");
    if (pos == std::string::npos) {
      bad("no value");
      continue;
    }
    s.name = line.substr(0, pos);
    if (!std::regex_match(s.name, kMetricName)) bad("bad metric name");
    std::string why;
    if (line[pos] == '{' && !parseLabels(line, pos, s.labels, why)) {
      bad(why);
      continue;
    }
    if (pos >= line.size() || line[pos] != ' ') {
      bad("no blank before the value");
      continue;
    }
    std::istringstream rest(line.substr(pos + 1));
    std::string value, timestamp, extra;
    rest >> value >> timestamp >> extra;
    if (!parseValue(value, s.value)) bad("value '" + value + "' is not a number");
    if (!extra.empty()) bad("trailing text");

    const std::string family = familyOf(s.name, e.types);
    const auto type = e.types.find(family);
    if (type == e.types.end()) bad("sample of " + family + " before its TYPE");
    if (family != current) {
      if (finished.count(family)) bad("samples of " + family + " are not grouped together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    if (type != e.types.end()) {
      if (type->second == "counter" && (s.name.size() < 6 || s.name.compare(s.name.size() - 6, 6, "_total") != 0))
        bad("counter not named *_total");
      if (type->second == "counter" && s.value < 0) bad("negative counter");
      if (type->second == "histogram" && s.name == family) bad("histogram sample without _bucket/_sum/_count");
      if (type->second == "histogram" && (s.name == family + "_bucket") != (s.labels.count("le") == 1))
        bad("le goes on buckets and only there");
    }
    e.samples.push_back(std::move(s));
  }

  // Histograms: for each series, buckets in ascending order of le, counts never falling, the
  // last bucket +Inf, and +Inf equal to _count.
  for (const auto& [family, type] : e.types) {
    if (type != "histogram") continue;
    std::map<Labels, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : e.samples) {
      if (s.name != family + "_bucket") continue;
      Labels series = s.labels;
      double le = 0;
      if (!parseValue(series["le"], le)) e.errors.push_back(family + ": le '" + series["le"] + "' is not a number");
      series.erase("le");
      buckets[series].emplace_back(le, s.value);
    }
    for (const auto& [series, list] : buckets) {
      for (std::size_t i = 1; i < list.size(); ++i) {
        if (!(list[i].first > list[i - 1].first)) e.errors.push_back(family + ": le not ascending");
        if (list[i].second < list[i - 1].second) e.errors.push_back(family + ": bucket counts fall");
      }
      if (list.empty() || !std::isinf(list.back().first)) e.errors.push_back(family + ": no +Inf bucket");
      else if (list.back().second != e.value(family + "_count", series))
        e.errors.push_back(family + ": +Inf bucket differs from _count");
    }
  }
  return e;
}

Exposition parseChecked(const std::string& text) {
  Exposition e = parseExposition(text);
  for (const auto& error : e.errors) ADD_FAILURE() << error;
  return e;
}

// The reader itself must catch what it claims to.
TEST(MetricsExposition, TheReaderRefusesMalformedScrapes) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"no TYPE", "m_total 1\n"},
      {"bad value", "# TYPE m_total counter\nm_total one\n"},
      {"unquoted label", "# TYPE m_total counter\nm_total{a=b} 1\n"},
      {"counter name", "# TYPE m counter\nm 1\n"},
      {"ungrouped", "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"1\"} 2\n"},
      {"falling buckets", "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf differs from count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"no newline at end", "# TYPE g gauge\ng 1"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseExposition(c.text).errors.empty()) << c.what;
  EXPECT_TRUE(parseExposition("# HELP g x\n# TYPE g gauge\ng{a=\"q\\\"\\\\\"} 1.5e3\n").errors.empty());
}

TEST(MetricsExposition, EveryFamilyIsWellFormedAndNamedByConvention) {
  server::Metrics m;
  m.observeRequest("/ping", 200, 4, 0.0002);
  m.observeRequest("/ip", 200, 1500, 0.3);
  m.observeRequest(server::kUploadEndpoint, 403, 40, 0.001);
  m.observeRequest(server::kInvalidRequest, 400, 30, 12.0);
  m.cacheSize(2048, 3);
  const Exposition e = parseChecked(m.render());

  for (const auto& [family, type] : e.types) {
    EXPECT_EQ(family.rfind("quarlo_server_", 0), 0u) << family;
    if (family.find("duration") != std::string::npos || family.find("latency") != std::string::npos) {
      EXPECT_TRUE(family.size() > 8 && family.compare(family.size() - 8, 8, "_seconds") == 0)
          << family << ": durations are in seconds";
    }
  }
  const std::map<std::string, std::string> expected = {
      {"quarlo_server_requests_total", "counter"},
      {"quarlo_server_request_duration_seconds", "histogram"},
      {"quarlo_server_sent_bytes_total", "counter"},
      {"quarlo_server_uploads_total", "counter"},
      {"quarlo_server_reply_cache_hits_total", "counter"},
      {"quarlo_server_reply_cache_misses_total", "counter"},
      {"quarlo_server_reply_cache_size_bytes", "gauge"},
      {"quarlo_server_reply_cache_entries", "gauge"},
      {"quarlo_server_db_pool_waits_total", "counter"},
      {"quarlo_server_db_pool_timeouts_total", "counter"},
      {"quarlo_server_catalogue_age_seconds", "gauge"},
      {"quarlo_server_catalogue_candidates", "gauge"},
      {"quarlo_server_catalogue_unlocated_codes", "gauge"},
      {"quarlo_server_catalogue_version", "gauge"},
      {"quarlo_server_connections_open", "gauge"},
      {"quarlo_server_connections_refused_total", "counter"},
      {"quarlo_server_subscriptions_refused_total", "counter"},
      {"quarlo_server_subscriptions_replaced_total", "counter"},
      {"quarlo_server_subscriptions_expired_total", "counter"},
  };
  EXPECT_EQ(e.types, expected);
  EXPECT_EQ(e.value("quarlo_server_sent_bytes_total"), 4 + 1500 + 40 + 30);
  EXPECT_EQ(e.value("quarlo_server_reply_cache_size_bytes"), 2048);
  EXPECT_EQ(e.value("quarlo_server_uploads_total", {{"result", "refused"}}), 1);
  EXPECT_EQ(e.value("quarlo_server_uploads_total", {{"result", "accepted"}}), 0);
}

// A bucket counts the requests that took at most its bound.
TEST(MetricsExposition, LatencyLandsInTheFirstBucketItFits) {
  const struct {
    double seconds;
    const char* le;  // the first bucket that counts it
  } cases[] = {
      {0, "0.0005"}, {0.0005, "0.0005"}, {0.0005001, "0.001"}, {0.07, "0.1"},
      {10, "10"},    {10.001, "+Inf"},   {3600, "+Inf"},
  };
  for (const auto& c : cases) {
    server::Metrics m;
    m.observeRequest("/ping", 200, 0, c.seconds);
    const Exposition e = parseChecked(m.render());
    std::string first;
    for (const auto& s : e.samples)
      if (s.name == "quarlo_server_request_duration_seconds_bucket" && s.value == 1 && first.empty())
        first = s.labels.at("le");
    EXPECT_EQ(first, c.le) << c.seconds << " s";
    EXPECT_DOUBLE_EQ(e.value("quarlo_server_request_duration_seconds_sum", {{"endpoint", "/ping"}}), c.seconds);
  }
}

TEST(MetricsExposition, EndpointLabelsAreAFixedSet) {
  const struct {
    const char* target;
    const char* label;
  } cases[] = {
      {"/ping", "/ping"},
      {"/ip?ASN=0&Port=0&IATA=0", "/ip"},
      {"/sub-3f2a9c1e-7b4d-4e8f-a1c2-5d6e7f8a9b0c/ip", "/sub-{token}/ip"},
      {"/sub/0123456789abcdef", "/sub/{code}"},
      {"/ping/", "other"},
      {"/../../etc/passwd", "other"},
      {"/PING", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::endpointFor(c.target).label, c.label) << c.target;
}

struct Scrape {
  int status = 0;
  std::string contentType;
  Exposition e;
};

Scrape scrape(const RunningServer& s) {
  const auto r = httpGet(s.metricsBase() + "/metrics");
  Scrape out;
  out.status = r.status;
  for (const auto& h : r.headers)
    if (h.name == "Content-Type" || h.name == "content-type") out.contentType = h.value;
  out.e = parseChecked(r.body);
  return out;
}

// Polls the open-connection gauge until it shows `want` (connections close asynchronously).
double waitForOpenConnections(const RunningServer& s, double want) {
  double seen = -1;
  for (int i = 0; i < 100 && seen != want; ++i) {
    seen = scrape(s).e.value("quarlo_server_connections_open");
    if (seen != want) std::this_thread::sleep_for(20ms);
  }
  return seen;
}

class MetricsTest : public ServerTest {
 protected:
  RunningServer& serveWithMetrics() {
    RunningServer::Options o;
    o.config = defaultServiceConfig();
    o.metrics = true;
    return serve(std::move(o));
  }
};

TEST_P(MetricsTest, CountsWhatTheServerDid) {
  import({candidate("104.16.0.1", 443, "HKG", 13335), candidate("104.16.0.2", 80, "NRT", 209242, false)});
  auto& s = serveWithMetrics();
  const Scrape before = scrape(s);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.contentType, server::kMetricsContentType);

  std::uint64_t bytes = 0;
  auto get = [&](const std::string& target) {
    const auto r = httpGet(url(target));
    bytes += r.body.size();
    return r.status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/ping"), 200);
  EXPECT_EQ(get("/as"), 200);  // rendered
  EXPECT_EQ(get("/as"), 200);  // from the cache
  EXPECT_EQ(get("/ip?ASN=0&Port=0&IATA=0"), 200);
  EXPECT_EQ(get("/nope"), 404);
  const auto accepted = httpPost(uploadUrl(), "null");
  EXPECT_EQ(accepted.status, 200);
  const auto refused = httpPost(uploadUrl(kOtherSubToken), "null");
  EXPECT_EQ(refused.status, 403);
  bytes += accepted.body.size() + refused.body.size();
  const auto raw = rawExchange(s.port(), "NONSENSE\r\n\r\n", 2000);
  ASSERT_NE(raw.received.find(" 400 "), std::string::npos) << raw.received;
  bytes += raw.received.size() - raw.received.find("\r\n\r\n") - 4;
  // Asked on the wrong listener, or for the wrong thing: nothing of it is counted twice.
  EXPECT_EQ(get("/metrics"), 404);
  EXPECT_EQ(httpGet(s.metricsBase() + "/ping").status, 404);
  EXPECT_EQ(httpPost(s.metricsBase() + "/metrics", "").status, 405);

  const Scrape after = scrape(s);
  auto delta = [&](const std::string& name, const Labels& labels = {}) {
    return after.e.value(name, labels) - before.e.value(name, labels);
  };
  const struct {
    const char* endpoint;
    const char* status;
    double count;
  } requests[] = {
      {"/ping", "200", 3},
      {"/as", "200", 2},
      {"/ip", "200", 1},
      {"other", "404", 2},
      {server::kUploadEndpoint.data(), "200", 1},
      {server::kUploadEndpoint.data(), "403", 1},
      {"invalid", "400", 1},
  };
  std::map<std::string, double> perEndpoint;
  for (const auto& r : requests) {
    EXPECT_EQ(delta("quarlo_server_requests_total", {{"endpoint", r.endpoint}, {"status", r.status}}), r.count)
        << r.endpoint << " " << r.status;
    perEndpoint[r.endpoint] += r.count;
  }
  for (const auto& [endpoint, count] : perEndpoint)
    EXPECT_EQ(delta("quarlo_server_request_duration_seconds_count", {{"endpoint", endpoint}}), count) << endpoint;
  double total = 0;
  for (const auto& sample : after.e.samples)
    if (sample.name == "quarlo_server_requests_total") total += sample.value;
  for (const auto& sample : before.e.samples)
    if (sample.name == "quarlo_server_requests_total") total -= sample.value;
  EXPECT_EQ(total, 11) << "every API request counted once, none of the metrics listener's";

  EXPECT_EQ(delta("quarlo_server_sent_bytes_total"), static_cast<double>(bytes));
  EXPECT_EQ(delta("quarlo_server_uploads_total", {{"result", "accepted"}}), 1);
  EXPECT_EQ(delta("quarlo_server_uploads_total", {{"result", "refused"}}), 1);
  EXPECT_EQ(delta("quarlo_server_reply_cache_misses_total"), 2);  // /as and /ip rendered once each
  EXPECT_EQ(delta("quarlo_server_reply_cache_hits_total"), 1);
  EXPECT_EQ(after.e.value("quarlo_server_reply_cache_entries"), 2);
  EXPECT_GT(after.e.value("quarlo_server_reply_cache_size_bytes"), 0);
}

TEST_P(MetricsTest, ConnectionsOpenFollowsTheApiListenersOnly) {
  auto& s = serveWithMetrics();
  ASSERT_EQ(waitForOpenConnections(s, 0), 0) << "a scrape's own connection is not counted";
  const int a = connectLoopback(s.port()), b = connectLoopback(s.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(waitForOpenConnections(s, 2), 2);
  ::close(a);
  ::close(b);
  EXPECT_EQ(waitForOpenConnections(s, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, MetricsTest, testing::Values(Backend::Sqlite), backendName);

TEST(MetricsPool, WaitsAndTimeOutsAreCounted) {
  auto figures = [] { return parseChecked(server::metrics().render()); };
  const Exposition before = figures();
  server::ConnectionPool<int> pool(
      1, [] { return Expected<std::unique_ptr<int>>(std::make_unique<int>(1)); }, 100ms);
  {
    auto held = pool.acquire();
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    auto second = pool.acquire();  // nothing comes free
    EXPECT_FALSE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    // A wait that ends when the holder gives the connection back.
    std::thread giveBack([lease = std::move(held.value())]() mutable {
      std::this_thread::sleep_for(30ms);
      lease = {};
    });
    auto third = pool.acquire();
    EXPECT_TRUE(third);
    giveBack.join();
  }
  auto fourth = pool.acquire();  // free at once: no wait
  EXPECT_TRUE(fourth);
  const Exposition after = figures();
  EXPECT_EQ(after.value("quarlo_server_db_pool_waits_total") - before.value("quarlo_server_db_pool_waits_total"), 2);
  EXPECT_EQ(after.value("quarlo_server_db_pool_timeouts_total") - before.value("quarlo_server_db_pool_timeouts_total"),
            1);
}

TEST(MetricsCommandLine, RefusesAListenerItCannotServe) {
  for (const char* value : {"https://127.0.0.1:9464", "127.0.0.1:9464", "http://localhost:9464"}) {
    std::ostringstream out, err;
    EXPECT_EQ(server::runCommand({"serve", "-metrics-listen", value, "-db", "sqlite:/nonexistent/dir/x.db"}, out, err),
              2)
        << value;
    EXPECT_NE(err.str().find("metrics-listen"), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace quarlo::test
