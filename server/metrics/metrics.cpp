#include "server/metrics/metrics.hpp"

#include <charconv>
#include <chrono>

#include "server/metrics/clock.hpp"

namespace quarlo::server {

namespace {

// Shortest text that reads back as the same double, as Prometheus' own clients write it
// ("0.0005", not "5e-04").
std::string number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, r.ptr);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Label values are endpoint labels, status codes and fixed words: nothing that needs escaping.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

}  // namespace

Metrics& metrics() {
  static Metrics instance;
  return instance;
}

void Metrics::observeRequest(std::string_view endpoint, int status, std::size_t bytes, double seconds) {
  sentBytes_.fetch_add(bytes, std::memory_order_relaxed);
  std::size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  std::lock_guard lock(mu_);
  ++requests_[{std::string(endpoint), status}];
  Histogram& h = latency_[std::string(endpoint)];
  ++h.counts[bucket];
  h.sum += seconds;
  ++h.count;
  if (endpoint == kUploadEndpoint) ++uploads_[status == 200 ? "accepted" : "refused"];
}

std::string Metrics::render() const {
  std::string out;
  {
    std::lock_guard lock(mu_);
    family(out, "quarlo_server_requests_total", "counter", "Requests answered, by endpoint and HTTP status.");
    for (const auto& [key, count] : requests_)
      sample(out, "quarlo_server_requests_total",
             label("endpoint", key.first) + "," + label("status", std::to_string(key.second)), std::to_string(count));

    family(out, "quarlo_server_request_duration_seconds", "histogram",
           "Time from the first byte of a request to the last byte of its reply, by endpoint.");
    for (const auto& [endpoint, h] : latency_) {
      const std::string ep = label("endpoint", endpoint);
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i <= kLatencyBounds.size(); ++i) {
        cumulative += h.counts[i];
        const std::string le = i < kLatencyBounds.size() ? number(kLatencyBounds[i]) : "+Inf";
        sample(out, "quarlo_server_request_duration_seconds_bucket", ep + "," + label("le", le),
               std::to_string(cumulative));
      }
      sample(out, "quarlo_server_request_duration_seconds_sum", ep, number(h.sum));
      sample(out, "quarlo_server_request_duration_seconds_count", ep, std::to_string(h.count));
    }

    family(out, "quarlo_server_uploads_total", "counter",
           "Subscription uploads, by result: accepted (stored) or refused (any error reply).");
    for (const char* result : {"accepted", "refused"}) {
      const auto it = uploads_.find(result);
      sample(out, "quarlo_server_uploads_total", label("result", result),
             std::to_string(it == uploads_.end() ? 0 : it->second));
    }
  }
  auto scalar = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    family(out, name, type, help);
    sample(out, name, "", std::to_string(value));
  };
  scalar("quarlo_server_sent_bytes_total", "counter", "Reply body bytes delivered to clients.",
         sentBytes_.load(std::memory_order_relaxed));
  scalar("quarlo_server_reply_cache_hits_total", "counter", "Catalogue replies served from the reply cache.",
         cacheHits_.load(std::memory_order_relaxed));
  scalar("quarlo_server_reply_cache_misses_total", "counter", "Catalogue replies rendered from the database.",
         cacheMisses_.load(std::memory_order_relaxed));
  scalar("quarlo_server_reply_cache_size_bytes", "gauge", "Bytes of rendered replies the cache holds.",
         cacheBytes_.load(std::memory_order_relaxed));
  scalar("quarlo_server_reply_cache_entries", "gauge", "Rendered replies the cache holds.",
         cacheEntries_.load(std::memory_order_relaxed));
  scalar("quarlo_server_db_pool_waits_total", "counter",
         "Times a request waited for a database connection because all were in use.",
         poolWaits_.load(std::memory_order_relaxed));
  scalar("quarlo_server_db_pool_timeouts_total", "counter",
         "Times a request gave up waiting for a database connection.", poolTimeouts_.load(std::memory_order_relaxed));
  scalar("quarlo_server_connections_open", "gauge", "Client connections open on the API listeners.",
         connectionsOpen_.load(std::memory_order_relaxed));
  family(out, "quarlo_server_connections_refused_total", "counter",
         "Connections closed on accept, by reason: max-connections (the server's count), per-client (the "
         "client's count), metrics-listener (its own small budget).");
  for (std::size_t i = 0; i < kRefusalReasons.size(); ++i)
    sample(out, "quarlo_server_connections_refused_total", label("reason", kRefusalReasons[i]),
           std::to_string(connectionsRefused_[i].load(std::memory_order_relaxed)));
  scalar("quarlo_server_catalogue_version", "gauge", "Version of the catalogue this instance serves.",
         catalogueVersion_.load(std::memory_order_relaxed));
  scalar("quarlo_server_catalogue_candidates", "gauge", "Candidates in the catalogue this instance serves.",
         catalogueCandidates_.load(std::memory_order_relaxed));
  // Rows of these data centres show the tool no city or country: import them with -merge.
  scalar("quarlo_server_catalogue_unlocated_codes", "gauge",
         "Data-centre codes in the catalogue served that its location table lacks.",
         unlocatedCodes_.load(std::memory_order_relaxed));
  // Grows while the database cannot be reached: the catalogue served is the last one known.
  family(out, "quarlo_server_catalogue_age_seconds", "gauge",
         "Seconds since the catalogue served was last found current in the database.");
  const std::int64_t confirmed = catalogueConfirmed_.load(std::memory_order_relaxed);
  const std::int64_t now = nowNanos();
  sample(out, "quarlo_server_catalogue_age_seconds", "", confirmed == 0 ? "NaN" : number((now - confirmed) / 1e9));
  family(out, "quarlo_server_subscriptions_refused_total", "counter",
         "New subscriptions refused (503), by reason: network-full (a network's cap), storage-full "
         "(-sub-max-records).");
  for (std::size_t i = 0; i < kSubscriptionRefusalReasons.size(); ++i)
    sample(out, "quarlo_server_subscriptions_refused_total", label("reason", kSubscriptionRefusalReasons[i]),
           std::to_string(subscriptionsRefused_[i].load(std::memory_order_relaxed)));
  scalar("quarlo_server_subscriptions_replaced_total", "counter",
         "Subscriptions replaced past a cap by a newer upload of the same client (-sub-per-upload).",
         subscriptionsReplaced_.load(std::memory_order_relaxed));
  scalar("quarlo_server_subscriptions_expired_total", "counter",
         "Subscriptions removed because they were not renewed within -sub-expire-days.",
         subscriptionsExpired_.load(std::memory_order_relaxed));
  return out;
}

}  // namespace quarlo::server
