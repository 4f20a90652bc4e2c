#pragma once
// The server's operating figures, served on the metrics listener (-metrics-listen) in the
// Prometheus text exposition format (version 0.0.4). One process-wide set: the HTTP front, the
// reply cache and the connection pools deep inside the backends all count into it, and none of
// them should need a handle passed down for that.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quarlo::server {

// The label of the subscription upload: its requests are also counted as accepted or refused.
inline constexpr std::string_view kUploadEndpoint = "/sub-{token}/ip";

// Why a connection was closed on accept, the `reason` label of its count.
enum class Refusal { MaxConnections, PerClient, MetricsListener };
inline constexpr std::array<std::string_view, 3> kRefusalReasons = {"max-connections", "per-client",
                                                                    "metrics-listener"};

// Why a new subscription was refused, the `reason` label of its count.
enum class SubscriptionRefusal { NetworkFull, StorageFull };
inline constexpr std::array<std::string_view, 2> kSubscriptionRefusalReasons = {"network-full", "storage-full"};

class Metrics {
 public:
  // Upper bounds of the latency histogram's buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

  // One answered request: `endpoint` is its endpoint's metrics label, `bytes`
  // the reply body delivered, `seconds` from its first byte to the end of the reply.
  void observeRequest(std::string_view endpoint, int status, std::size_t bytes, double seconds);
  void cacheHit() { cacheHits_.fetch_add(1, std::memory_order_relaxed); }
  void cacheMiss() { cacheMisses_.fetch_add(1, std::memory_order_relaxed); }
  void cacheSize(std::size_t bytes, std::size_t entries) {
    cacheBytes_.store(bytes, std::memory_order_relaxed);
    cacheEntries_.store(entries, std::memory_order_relaxed);
  }
  void poolWait() { poolWaits_.fetch_add(1, std::memory_order_relaxed); }
  void poolTimeout() { poolTimeouts_.fetch_add(1, std::memory_order_relaxed); }
  void connectionOpened() { connectionsOpen_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { connectionsOpen_.fetch_sub(1, std::memory_order_relaxed); }
  void connectionRefused(Refusal why) {
    connectionsRefused_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  // The catalogue held in memory, and when it was last found current in the database (wall
  // clock, nanoseconds since the epoch).
  void catalogueHeld(std::int64_t version, std::size_t candidates) {
    catalogueVersion_.store(version, std::memory_order_relaxed);
    catalogueCandidates_.store(candidates, std::memory_order_relaxed);
  }
  // Data-centre codes of the catalogue held that its location table lacks.
  void unlocatedCodes(std::size_t n) { unlocatedCodes_.store(n, std::memory_order_relaxed); }
  void catalogueConfirmed(std::int64_t wallNanos) { catalogueConfirmed_.store(wallNanos, std::memory_order_relaxed); }
  void subscriptionRefused(SubscriptionRefusal why) {
    subscriptionsRefused_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  void subscriptionsReplaced(std::size_t n) { subscriptionsReplaced_.fetch_add(n, std::memory_order_relaxed); }
  void subscriptionsExpired(std::size_t n) { subscriptionsExpired_.fetch_add(n, std::memory_order_relaxed); }

  // Every family with its HELP and TYPE lines, samples in a stable order.
  std::string render() const;

 private:
  struct Histogram {
    std::array<std::uint64_t, kLatencyBounds.size() + 1> counts{};  // per bucket, not cumulative; last: +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  mutable std::mutex mu_;  // guards the three maps
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, Histogram> latency_;
  std::map<std::string, std::uint64_t> uploads_;  // "accepted" or "refused"
  std::atomic<std::uint64_t> sentBytes_{0};
  std::atomic<std::uint64_t> cacheHits_{0}, cacheMisses_{0};
  std::atomic<std::uint64_t> cacheBytes_{0}, cacheEntries_{0};
  std::atomic<std::uint64_t> poolWaits_{0}, poolTimeouts_{0};
  std::atomic<std::int64_t> connectionsOpen_{0};
  std::array<std::atomic<std::uint64_t>, kRefusalReasons.size()> connectionsRefused_{};
  std::atomic<std::int64_t> catalogueVersion_{0}, catalogueConfirmed_{0};
  std::atomic<std::uint64_t> catalogueCandidates_{0}, unlocatedCodes_{0};
  std::array<std::atomic<std::uint64_t>, kSubscriptionRefusalReasons.size()> subscriptionsRefused_{};
  std::atomic<std::uint64_t> subscriptionsReplaced_{0}, subscriptionsExpired_{0};
};

// The process's figures.
Metrics& metrics();

}  // namespace quarlo::server
