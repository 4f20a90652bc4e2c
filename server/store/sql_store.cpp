#include "server/store/sql_store.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "server/store/migrations.hpp"
#include "server/store/pg_shared_scans.hpp"

namespace quarlo::server {

namespace {

const char* backendName(Dialect dialect) { return dialect == Dialect::Sqlite ? "sqlite" : "postgresql"; }

// The one number a statement selects.
Expected<std::int64_t> single(Statement& q, Dialect dialect, const char* what) {
  std::optional<std::int64_t> value;
  while (q.step()) value = q.integer(0);
  if (!q.status()) return q.status().failure();
  if (!value) return fail(std::string(backendName(dialect)) + ": " + what + " is missing");
  return *value;
}

// The record a statement's RETURNING uuid, ip, sub_link, updated_at gave, if any.
std::optional<model::SubInfo> returnedSubInfo(Statement& q) {
  std::optional<model::SubInfo> out;
  while (q.step()) out = model::SubInfo{q.text(0), q.text(1), q.text(2), timeFromNanos(q.integer(3))};
  return out;
}

// The first of `networks` (innermost first) that holds as many records as it may, if any.
Expected<std::optional<CappedNetwork>> fullNetwork(Connection& c, const std::vector<CappedNetwork>& networks) {
  auto count = c.prepare("SELECT count(*) FROM subscription_networks WHERE network = ?");
  for (const auto& n : networks) {
    count->reset();
    auto held = single(count->bind(n.block), c.dialect(), "the network's count");
    if (!held) return held.failure();
    if (static_cast<std::size_t>(*held) >= n.records) return std::optional<CappedNetwork>{n};
  }
  return std::optional<CappedNetwork>{};
}

// Counts the record in each of its networks (once: a renewal finds most already there).
Status joinNetworks(Connection& c, const std::string& uuid, const std::vector<CappedNetwork>& networks) {
  auto join = c.prepare(
      "INSERT INTO subscription_networks (network, uuid) VALUES (?, ?) ON CONFLICT (network, uuid) DO NOTHING");
  for (const auto& n : networks) {
    join->reset();
    if (Status e = join->bindAll(n.block, uuid).run(); !e) return e;
  }
  return {};
}

// Every import moves the version, which tells the instances that hold the catalogue in memory.
Status bumpCatalogueVersion(Connection& c) {
  if (Status e = c.prepare("UPDATE catalogue_version SET version = version + 1 WHERE id = 1")->run(); !e) return e;
  return c.announceCatalogueChange();
}

constexpr const char* kReturningSubInfo = " RETURNING uuid, ip, sub_link, updated_at";

}  // namespace

model::IpInfo readCandidate(const Statement& row, int columns) {
  model::IpInfo c;
  c.Uuid = row.text(0);
  c.IP = row.text(1);
  c.Port = row.integer(2);
  if (columns > 3) c.SourcePort = row.integer(3);
  if (columns > 4) c.IATA = row.text(4);
  if (columns > 5) c.Tls = row.boolean(5);
  if (columns > 6) c.Asn = row.integer(6);
  if (columns > 7) c.TcpDelay = row.integer(7);
  if (columns > 8) c.Speed = row.integer(8);
  if (columns > 9) c.CreatedAt = timeFromNanos(row.integer(9));
  if (columns > 10) c.UpdatedAt = timeFromNanos(row.integer(10));
  return c;
}

Statement& bindCandidate(Statement& q, const model::IpInfo& c, int columns) {
  q.bindAll(c.Uuid, c.IP, c.Port);
  if (columns > 3) q.bind(c.SourcePort);
  if (columns > 4) q.bind(c.IATA);
  if (columns > 5) q.bind(c.Tls);
  if (columns > 6) q.bind(c.Asn);
  if (columns > 7) q.bind(c.TcpDelay);
  if (columns > 8) q.bind(c.Speed);
  return q;
}

SqlStore::SqlStore(std::unique_ptr<Driver> driver, std::size_t connections)
    : driver_(std::move(driver)), pool_(connections, [d = driver_.get()] { return d->connect(); }) {}

Status SqlStore::migrate() {
  return onConnection([](Connection& c) -> Status {
    Transaction tx(c, Access::Write);
    if (!tx.status()) return tx.status();
    // Instances that start together take turns; the second finds the work done.
    if (Status e = c.take(Lock::Schema); !e) return e;
    if (Status e = c.script("CREATE TABLE IF NOT EXISTS quarlo_schema (version INTEGER NOT NULL)"); !e) return e;
    auto q = c.prepare("SELECT version FROM quarlo_schema");
    std::optional<std::int64_t> stored;
    while (q->step()) stored = q->integer(0);
    if (!q->status()) return q->status();
    const std::int64_t version = stored.value_or(0);
    const auto steps = migrations(c.dialect());
    const auto known = static_cast<std::int64_t>(steps.size());
    if (version > known)
      return fail("database schema version " + std::to_string(version) + " is newer than this server knows (" +
                  std::to_string(known) + ")");
    for (auto v = version; v < known; ++v) {
      const std::string& step = steps[static_cast<std::size_t>(v)];
      if (step.empty()) continue;
      if (Status e = c.script(step); !e) return fail("migration " + std::to_string(v + 1) + ": " + e.error());
    }
    auto set =
        c.prepare(stored ? "UPDATE quarlo_schema SET version = ?" : "INSERT INTO quarlo_schema (version) VALUES (?)");
    if (Status e = set->bind(known).run(); !e) return e;
    return tx.commit();
  });
}

Expected<std::int64_t> SqlStore::catalogueVersion() {
  return onConnection([](Connection& c) -> Expected<std::int64_t> {
    auto q = c.prepare("SELECT version FROM catalogue_version WHERE id = 1");
    return single(*q, c.dialect(), "the catalogue version");
  });
}

Expected<CatalogueRead> SqlStore::readCatalogue() {
  return onConnection([](Connection& c) -> Expected<CatalogueRead> {
    // The three reads see one commit, whatever an import commits meanwhile.
    Transaction tx(c, Access::ReadSnapshot);
    if (!tx.status()) return tx.status().failure();
    CatalogueRead out;
    auto version = c.prepare("SELECT version FROM catalogue_version WHERE id = 1");
    while (version->step()) out.version = version->integer(0);
    if (!version->status()) return version->status().failure();
    auto q = c.prepare(std::string("SELECT ") + kCandidateColumns + " FROM candidates ORDER BY id");
    while (q->step()) out.candidates.push_back(readCandidate(*q));
    if (!q->status()) return q->status().failure();
    auto locations = c.prepare("SELECT body FROM locations WHERE id = 1");
    while (locations->step()) out.locations = locations->text(0);
    if (!locations->status()) return locations->status().failure();
    if (Status e = tx.commit(); !e) return e.failure();
    return out;
  });
}

Expected<ImportCounts> SqlStore::importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                                  std::int64_t now) {
  return importRows(list, replace ? 1 : 0, now);
}

Expected<ImportCounts> SqlStore::storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                           std::int64_t now) {
  return importRows(found, std::max<std::int64_t>(dropAfter, 1), now);
}

Expected<ImportCounts> SqlStore::importRows(const std::vector<model::IpInfo>& list, std::int64_t dropAfter,
                                            std::int64_t now) {
  return onConnection([&](Connection& c) -> Expected<ImportCounts> {
    Transaction tx(c, Access::Write);
    if (!tx.status()) return tx.status().failure();
    auto counts = importRowsIn(c, list, dropAfter, now);
    if (!counts) return counts;
    if (Status e = tx.commit(); !e) return e.failure();
    return counts;
  });
}

Expected<ImportCounts> SqlStore::importRowsIn(Connection& c, const std::vector<model::IpInfo>& list,
                                              std::int64_t dropAfter, std::int64_t now) {
  ImportCounts counts;
  auto up = c.prepare(std::string("INSERT INTO candidates (") + kCandidateColumns +
                      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                      "ON CONFLICT (ip, port) DO UPDATE SET source_port = excluded.source_port, iata = excluded.iata, "
                      "tls = excluded.tls, asn = excluded.asn, tcp_delay = excluded.tcp_delay, speed = excluded.speed, "
                      "updated_at = excluded.updated_at, missed_scans = 0");
  for (const auto& x : list) {
    up->reset();
    if (Status e = bindCandidate(*up, x, 9).bindAll(now, now).run(); !e) {
      if (up->violatesUnique("candidates", "uuid"))
        return fail("candidate " + x.IP + " port " + std::to_string(x.Port) + ": uuid " + x.Uuid +
                    " already belongs to another candidate");
      return e.failure();
    }
    ++counts.stored;
  }
  if (dropAfter > 0) {
    std::set<std::pair<std::string, std::int64_t>> keep;
    for (const auto& x : list) keep.emplace(x.IP, x.Port);
    std::vector<std::int64_t> missed;
    auto all = c.prepare("SELECT id, ip, port FROM candidates");
    while (all->step())
      if (!keep.count({all->text(1), all->integer(2)})) missed.push_back(all->integer(0));
    if (!all->status()) return all->status().failure();
    auto miss = c.prepare("UPDATE candidates SET missed_scans = missed_scans + 1 WHERE id = ?");
    for (auto id : missed) {
      miss->reset();
      if (Status e = miss->bind(id).run(); !e) return e.failure();
    }
    auto drop = c.prepare("DELETE FROM candidates WHERE missed_scans >= ?");
    if (Status e = drop->bind(dropAfter).run(); !e) return e.failure();
    counts.removed = static_cast<std::size_t>(drop->changed());
  }
  if (Status e = bumpCatalogueVersion(c); !e) return e.failure();
  return counts;
}

Status SqlStore::dropAtNextScan(const std::vector<model::IpInfo>& list, std::int64_t dropAfter) {
  return onConnection([&](Connection& c) -> Status {
    Transaction tx(c, Access::Write);
    if (!tx.status()) return tx.status();
    // The scan's swap adds the last miss; nothing is served differently until then.
    auto mark = c.prepare(
        "UPDATE candidates SET missed_scans = CASE WHEN missed_scans < ? THEN ? ELSE missed_scans END "
        "WHERE ip = ? AND port = ?");
    for (const auto& x : list) {
      mark->reset();
      if (Status e = mark->bindAll(dropAfter - 1, dropAfter - 1, x.IP, x.Port).run(); !e) return e;
    }
    return tx.commit();
  });
}

Status SqlStore::putLocations(const std::string& bytes, std::int64_t now) {
  return onConnection([&](Connection& c) -> Status {
    Transaction tx(c, Access::Write);
    if (!tx.status()) return tx.status();
    auto q = c.prepare(
        "INSERT INTO locations (id, body, updated_at) VALUES (1, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET body = excluded.body, updated_at = excluded.updated_at");
    if (Status e = q->bindBytes(bytes).bind(now).run(); !e) return e;
    // Servers keep the table in memory as a rendered reply: the version tells them it changed.
    if (Status e = bumpCatalogueVersion(c); !e) return e;
    return tx.commit();
  });
}

Expected<SavedSubscription> SqlStore::saveSubscription(const SubscriptionUpdate& u) {
  return onConnection([&](Connection& c) -> Expected<SavedSubscription> {
    Transaction tx(c, Access::Write);
    if (!tx.status()) return tx.status().failure();
    SavedSubscription saved;
    auto renew = c.prepare(
        std::string("UPDATE subscriptions SET ip = ?, nodes = ?, client = ?, updated_at = ? WHERE uploader = ?") +
        kReturningSubInfo);
    auto renewed = returnedSubInfo(renew->bindAll(u.ip, u.nodes, u.client, u.nowNanos, u.uploader));
    if (!renew->status()) return renew->status().failure();
    if (renewed) {
      // Renewing is never refused; a record stored before its networks were counted joins them.
      if (Status e = joinNetworks(c, renewed->Uuid, u.networks); !e) return e.failure();
      saved.info = std::move(*renewed);
    } else {
      // New records take turns, in every instance sharing the database, so the counts hold until
      // the insert. Renewals never wait for this.
      if (Status e = c.take(Lock::NewSubscriptions); !e) return e.failure();
      for (;;) {
        auto full = fullNetwork(c, u.networks);
        if (!full) return full.failure();
        auto all = c.prepare("SELECT count(*) FROM subscriptions");
        auto total = single(*all, c.dialect(), "the count");
        if (!total) return total.failure();
        if (!*full && static_cast<std::size_t>(*total) < u.total) break;
        // Past a cap, a client that keeps a record per upload gives up its own oldest, one at a
        // time, until the new one fits (a cap lowered since may take more than one). Never
        // anyone else's.
        std::int64_t removed = 0;
        if (u.replaceOwnOldest && !u.client.empty()) {
          auto oldest = c.prepare(
              "DELETE FROM subscriptions WHERE uuid IN (SELECT uuid FROM subscriptions WHERE client = ? "
              "ORDER BY updated_at, uuid LIMIT 1)");
          if (Status e = oldest->bind(u.client).run(); !e) return e.failure();
          removed = oldest->changed();
        }
        if (removed == 0) {
          // The transaction rolls back: whatever was replaced on the way stays.
          saved.refused = *full ? SavedSubscription::Refused::NetworkFull : SavedSubscription::Refused::StorageFull;
          if (*full) saved.fullNetwork = **full;
          saved.replaced = 0;
          return saved;
        }
        saved.replaced += static_cast<std::size_t>(removed);
      }
      // A first upload of the same uploader may have committed since the renewal found nothing
      // (where new records do not hold the whole database's write lock).
      auto insert =
          c.prepare(std::string("INSERT INTO subscriptions (uuid, uploader, client, ip, nodes, sub_link, updated_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (uploader) DO UPDATE SET ip = excluded.ip, "
                                "nodes = excluded.nodes, client = excluded.client, updated_at = excluded.updated_at") +
                    kReturningSubInfo);
      auto inserted =
          returnedSubInfo(insert->bindAll(u.newUuid, u.uploader, u.client, u.ip, u.nodes, u.newSubLink, u.nowNanos));
      if (!insert->status()) return insert->status().failure();
      if (!inserted) return fail(std::string(backendName(c.dialect())) + ": the subscription was not stored");
      if (Status e = joinNetworks(c, inserted->Uuid, u.networks); !e) return e.failure();
      saved.info = std::move(*inserted);
      if (Status e = c.announceNewSubscription(saved.info.SubLink); !e) return e.failure();
    }
    if (Status e = tx.commit(); !e) return e.failure();
    return saved;
  });
}

Expected<std::optional<StoredSubscription>> SqlStore::subscription(const std::string& subLink) {
  return onConnection([&](Connection& c) -> Expected<std::optional<StoredSubscription>> {
    auto q = c.prepare("SELECT ip, nodes, updated_at FROM subscriptions WHERE sub_link = ?");
    q->bind(subLink);
    std::optional<StoredSubscription> out;
    while (q->step()) out = StoredSubscription{q->text(0), q->text(1), q->integer(2)};
    if (!q->status()) return q->status().failure();
    return out;
  });
}

Expected<std::vector<std::string>> SqlStore::subscriptionCodes() {
  return onConnection([&](Connection& c) -> Expected<std::vector<std::string>> {
    auto q = c.prepare("SELECT sub_link FROM subscriptions");
    std::vector<std::string> codes;
    while (q->step()) codes.push_back(q->text(0));
    if (!q->status()) return q->status().failure();
    return codes;
  });
}

Expected<std::size_t> SqlStore::expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) {
  return onConnection([&](Connection& c) -> Expected<std::size_t> {
    auto q = c.prepare(
        "DELETE FROM subscriptions WHERE uuid IN (SELECT uuid FROM subscriptions WHERE updated_at < ? LIMIT ?)");
    if (Status e = q->bindAll(cutoffNanos, static_cast<std::int64_t>(batch)).run(); !e) return e.failure();
    return static_cast<std::size_t>(q->changed());
  });
}

std::unique_ptr<SharedScans> SqlStore::sharedScans() { return driver_->sharesScans() ? sharedScansOf(*this) : nullptr; }

}  // namespace quarlo::server
