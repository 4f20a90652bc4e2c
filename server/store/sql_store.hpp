#pragma once
// The one store: every storage operation written once, in SQL both backends run, over a Driver
// that runs it (sqlite_driver.cpp, pg_driver.cpp).
#include <memory>
#include <utility>

#include "server/store/driver.hpp"
#include "server/store/pool.hpp"

namespace quarlo::server {

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
 public:
  Transaction(Connection& c, Access access) : c_(c) { status_ = c.begin(access); }
  ~Transaction() {
    if (status_ && !done_) static_cast<void>(c_.script("ROLLBACK"));
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  const Status& status() const { return status_; }
  Status commit() {
    done_ = true;
    return c_.script("COMMIT");
  }

 private:
  Connection& c_;
  Status status_;
  bool done_ = false;
};

// A candidate's columns in the order readCandidate and bindCandidate take them; a statement may
// use the first few.
inline constexpr const char* kCandidateColumns =
    "uuid, ip, port, source_port, iata, tls, asn, tcp_delay, speed, created_at, updated_at";
inline constexpr int kAllCandidateColumns = 11;
// The candidate in a row's first `columns` columns (of kCandidateColumns).
model::IpInfo readCandidate(const Statement& row, int columns = kAllCandidateColumns);
// Binds the candidate's first `columns` columns (of kCandidateColumns, the times excepted).
Statement& bindCandidate(Statement& q, const model::IpInfo& c, int columns);

class SqlStore final : public Store {
 public:
  SqlStore(std::unique_ptr<Driver> driver, std::size_t connections);
  // Creates the schema, or brings it forward to this build's.
  Status migrate();

  Expected<std::int64_t> catalogueVersion() override;
  Expected<CatalogueRead> readCatalogue() override;
  std::unique_ptr<CatalogueChanges> catalogueChanges() override { return driver_->catalogueChanges(); }
  Expected<ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                          std::int64_t now) override;
  Expected<ImportCounts> storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                   std::int64_t now) override;
  Status dropAtNextScan(const std::vector<model::IpInfo>& list, std::int64_t dropAfter) override;
  std::unique_ptr<SharedScans> sharedScans() override;
  Status putLocations(const std::string& bytes, std::int64_t now) override;
  Expected<SavedSubscription> saveSubscription(const SubscriptionUpdate& update) override;
  Expected<std::optional<StoredSubscription>> subscription(const std::string& subLink) override;
  Expected<std::size_t> expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) override;
  Expected<std::vector<std::string>> subscriptionCodes() override;
  std::unique_ptr<CatalogueChanges> subscriptionNews(SubscriptionNews news) override {
    return driver_->subscriptionNews(std::move(news));
  }

  // `work` on a connection of the pool, for operations one backend alone offers.
  template <class Work>
  auto onConnection(Work&& work) -> decltype(work(std::declval<Connection&>())) {
    auto lease = pool_.acquire();
    if (!lease) return lease.failure();
    return work(**lease);
  }

  // Adds or updates `list` inside the caller's transaction, and moves the catalogue's version;
  // with `dropAfter` above 0, every other row counts one more missed import and goes once it has
  // `dropAfter` of them in a row.
  static Expected<ImportCounts> importRowsIn(Connection& c, const std::vector<model::IpInfo>& list,
                                             std::int64_t dropAfter, std::int64_t now);

 private:
  Expected<ImportCounts> importRows(const std::vector<model::IpInfo>& list, std::int64_t dropAfter, std::int64_t now);

  std::unique_ptr<Driver> driver_;
  ConnectionPool<Connection> pool_;
};

}  // namespace quarlo::server
