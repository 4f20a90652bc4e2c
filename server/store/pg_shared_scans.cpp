// Scans shared by processes on any machines through one PostgreSQL database (the tables of
// schema step 7, which SQLite does not have): chunks claimed with FOR UPDATE SKIP LOCKED, each
// for a lease, the last worker to finish swapping the catalogue in as the store imports.
#include "server/store/pg_shared_scans.hpp"

namespace quarlo::server {
namespace {

// The database's clock in nanoseconds since the epoch: the one every worker's lease is reckoned by.
constexpr const char* kDatabaseNow = "(extract(epoch FROM now()) * 1000000000)::bigint";

class PgSharedScans final : public SharedScans {
 public:
  explicit PgSharedScans(SqlStore& store) : store_(store) {}

  Expected<std::optional<std::int64_t>> start(const std::vector<std::vector<model::IpInfo>>& chunks,
                                              std::int64_t dropAfter, bool allowReserved, std::int64_t now) override {
    return store_.onConnection([&](Connection& c) -> Expected<std::optional<std::int64_t>> {
      Transaction tx(c, Access::Write);
      if (!tx.status()) return tx.status().failure();
      // One start at a time, so two cannot both find no scan running.
      if (Status e = c.script("LOCK TABLE scans IN SHARE ROW EXCLUSIVE MODE"); !e) return e.failure();
      auto running = runningScan(c);
      if (!running) return running.failure();
      if (*running) return std::optional<std::int64_t>{};
      auto scan = c.prepare("INSERT INTO scans (started_at, drop_after, allow_reserved) VALUES (?, ?, ?) RETURNING id");
      std::int64_t id = 0;
      scan->bindAll(now, dropAfter, allowReserved);
      while (scan->step()) id = scan->integer(0);
      if (!scan->status()) return scan->status().failure();
      auto chunk = c.prepare("INSERT INTO scan_chunks (scan, number) VALUES (?, ?)");
      auto row = c.prepare(
          "INSERT INTO scan_addresses (scan, number, position, ip, port, tls, asn) VALUES (?, ?, ?, ?, ?, ?, ?)");
      for (std::size_t n = 0; n < chunks.size(); ++n) {
        const auto number = static_cast<std::int64_t>(n);
        chunk->reset();
        if (Status e = chunk->bindAll(id, number).run(); !e) return e.failure();
        for (std::size_t i = 0; i < chunks[n].size(); ++i) {
          const auto& x = chunks[n][i];
          row->reset();
          if (Status e = row->bindAll(id, number, static_cast<std::int64_t>(i), x.IP, x.Port, x.Tls, x.Asn).run(); !e)
            return e.failure();
        }
      }
      if (Status e = tx.commit(); !e) return e.failure();
      return std::optional<std::int64_t>{id};
    });
  }

  Expected<std::optional<std::int64_t>> running() override {
    return store_.onConnection([](Connection& c) { return runningScan(c); });
  }

  Expected<ScanClaim> claim(std::int64_t scan, const std::string& worker, std::int64_t leaseNanos) override {
    return store_.onConnection([&](Connection& c) -> Expected<ScanClaim> {
      Transaction tx(c, Access::Write);
      if (!tx.status()) return tx.status().failure();
      ScanClaim out;
      // A chunk another worker is claiming right now is skipped, not waited for.
      auto taken = c.prepare(std::string("UPDATE scan_chunks SET worker = ?, lease_until = ") + kDatabaseNow +
                             " + ? WHERE (scan, number) = "
                             "(SELECT scan, number FROM scan_chunks WHERE scan = ? AND NOT done AND lease_until < " +
                             kDatabaseNow +
                             " ORDER BY number LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING number, "
                             "(SELECT allow_reserved FROM scans WHERE id = scan)");
      std::optional<std::int64_t> number;
      bool allowReserved = false;
      taken->bindAll(worker, leaseNanos, scan);
      while (taken->step()) number = taken->integer(0), allowReserved = taken->boolean(1);
      if (!taken->status()) return taken->status().failure();
      if (number) {
        ScanChunk chunk{.scan = scan, .number = *number, .candidates = {}, .allowReserved = allowReserved};
        // The columns readCandidate takes, those a chunk does not hold left empty.
        auto rows = c.prepare(
            "SELECT '' AS uuid, ip, port, 0 AS source_port, '' AS iata, tls, asn FROM scan_addresses "
            "WHERE scan = ? AND number = ? ORDER BY position");
        rows->bindAll(scan, *number);
        while (rows->step()) chunk.candidates.push_back(readCandidate(*rows, 7));
        if (!rows->status()) return rows->status().failure();
        out.chunk = std::move(chunk);
      }
      auto left = unfinished(c, scan);
      if (!left) return left.failure();
      out.unfinished = static_cast<std::size_t>(*left);
      if (Status e = tx.commit(); !e) return e.failure();
      return out;
    });
  }

  Expected<bool> renew(const ScanChunk& chunk, const std::string& worker, std::int64_t leaseNanos) override {
    return store_.onConnection([&](Connection& c) -> Expected<bool> {
      auto renewed = c.prepare(std::string("UPDATE scan_chunks SET lease_until = ") + kDatabaseNow +
                               " + ? WHERE scan = ? AND number = ? AND worker = ? AND NOT done");
      if (Status e = renewed->bindAll(leaseNanos, chunk.scan, chunk.number, worker).run(); !e) return e.failure();
      return renewed->changed() > 0;
    });
  }

  Expected<bool> finish(const ScanChunk& chunk, const std::string& worker,
                        const std::vector<model::IpInfo>& found) override {
    return store_.onConnection([&](Connection& c) -> Expected<bool> {
      Transaction tx(c, Access::Write);
      if (!tx.status()) return tx.status().failure();
      auto done =
          c.prepare("UPDATE scan_chunks SET done = true WHERE scan = ? AND number = ? AND worker = ? AND NOT done");
      if (Status e = done->bindAll(chunk.scan, chunk.number, worker).run(); !e) return e.failure();
      if (done->changed() == 0) return false;
      auto row = c.prepare(
          "INSERT INTO scan_found (scan, uuid, ip, port, source_port, iata, tls, asn, tcp_delay) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (scan, ip, port) DO NOTHING");
      for (const auto& x : found) {
        row->reset();
        if (Status e = bindCandidate(row->bind(chunk.scan), x, 8).run(); !e) return e.failure();
      }
      if (Status e = tx.commit(); !e) return e.failure();
      return true;
    });
  }

  Expected<ScanSwap> swap(std::int64_t scan, std::int64_t now) override {
    return store_.onConnection([&](Connection& c) -> Expected<ScanSwap> {
      Transaction tx(c, Access::Write);
      if (!tx.status()) return tx.status().failure();
      ScanSwap out;
      auto run = c.prepare("SELECT drop_after, ended FROM scans WHERE id = ? FOR UPDATE");
      std::optional<std::int64_t> dropAfter;
      bool ended = false;
      run->bind(scan);
      while (run->step()) dropAfter = run->integer(0), ended = run->boolean(1);
      if (!run->status()) return run->status().failure();
      if (!dropAfter || ended) return out;
      auto left = unfinished(c, scan);
      if (!left) return left.failure();
      if (*left > 0) return out;
      auto rows =
          c.prepare("SELECT uuid, ip, port, source_port, iata, tls, asn, tcp_delay FROM scan_found WHERE scan = ?");
      std::vector<model::IpInfo> found;
      rows->bind(scan);
      while (rows->step()) found.push_back(readCandidate(*rows, 8));
      if (!rows->status()) return rows->status().failure();
      // Nothing working is an outage seen from here, not an empty network: the catalogue stays.
      if (!found.empty()) {
        auto counts = SqlStore::importRowsIn(c, found, *dropAfter, now);
        if (!counts) return counts.failure();
        out.counts = counts.value();
        out.swapped = true;
      }
      for (const char* sql : {"UPDATE scans SET ended = true WHERE id = ?", "DELETE FROM scan_chunks WHERE scan = ?",
                              "DELETE FROM scan_found WHERE scan = ?"})
        if (Status e = c.prepare(sql)->bind(scan).run(); !e) return e.failure();
      if (Status e = tx.commit(); !e) return e.failure();
      out.ended = true;
      return out;
    });
  }

 private:
  static Expected<std::optional<std::int64_t>> runningScan(Connection& c) {
    auto q = c.prepare("SELECT id FROM scans WHERE NOT ended");
    std::optional<std::int64_t> id;
    while (q->step()) id = q->integer(0);
    if (!q->status()) return q->status().failure();
    return id;
  }
  static Expected<std::int64_t> unfinished(Connection& c, std::int64_t scan) {
    auto q = c.prepare("SELECT count(*) FROM scan_chunks WHERE scan = ? AND NOT done");
    std::int64_t n = 0;
    q->bind(scan);
    while (q->step()) n = q->integer(0);
    if (!q->status()) return q->status().failure();
    return n;
  }

  SqlStore& store_;
};

}  // namespace

std::unique_ptr<SharedScans> sharedScansOf(SqlStore& store) { return std::make_unique<PgSharedScans>(store); }

}  // namespace quarlo::server
