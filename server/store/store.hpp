#pragma once
// The server's storage: one small interface, two backends (an SQLite file, the default, and
// PostgreSQL for several instances sharing one database). Every method may be called from
// several worker threads at once; each backend keeps its own pool of connections.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"
#include "net/time.hpp"
#include "server/metrics/clock.hpp"

namespace quarlo::server {

// Candidate query; 0 (or "0" for the code) leaves that column open.
struct CandidateFilter {
  std::int64_t asn = 0;
  std::int64_t port = 0;
  std::string iata = "0";
  bool matches(const model::IpInfo& c) const {
    return (asn == 0 || c.Asn == asn) && (port == 0 || c.Port == port) && (iata == "0" || c.IATA == iata);
  }
};

// The catalogue as one read sees it.
struct CatalogueRead {
  std::int64_t version = 0;
  std::vector<model::IpInfo> candidates;  // in the order they were first imported
  std::optional<std::string> locations;   // the location array exactly as imported, if any
};

// Wakes the instance that follows the catalogue when some instance changed it.
class CatalogueChanges {
 public:
  virtual ~CatalogueChanges() = default;
  // Returns when told of a change, when `limit` has passed, or after interrupt(). Whatever woke
  // it, the caller checks the version: a notice may be lost while the connection is down.
  virtual void wait(std::chrono::milliseconds limit) = 0;
  // Ends the current wait and every later one at once; from any thread.
  virtual void interrupt() = 0;
  // The longest to wait before looking at the version anyway.
  virtual std::chrono::milliseconds lookEvery() const = 0;
};

// Changes learnt by looking: wait() only waits.
class PolledChanges final : public CatalogueChanges {
 public:
  void wait(std::chrono::milliseconds limit) override;
  void interrupt() override;
  // Reading one row of a local file costs next to nothing.
  std::chrono::milliseconds lookEvery() const override { return std::chrono::seconds(1); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

// What an instance hears of subscriptions other instances store.
struct SubscriptionNews {
  std::function<void(std::string_view code)> stored;  // a new record's code, once it has committed
  // Whether every new code is being heard from now on (false while the connection is down).
  std::function<void(bool listening)> listening;
};

// How many records one network may hold: every network of `prefix` bits.
struct NetworkCap {
  int prefix = 0;
  std::size_t records = 0;
};

// How many subscriptions may be stored, per network and in all. The networks nest, so that one
// customer's block cannot take its provider's share, nor one provider the whole storage.
struct SubscriptionCaps {
  std::vector<NetworkCap> ipv4{{24, 32}, {16, 1024}};
  std::vector<NetworkCap> ipv6{{56, 8}, {48, 32}, {32, 1024}};
  std::size_t total = 100000;
};

// One network a record counts against: its block ("198.18.7.0/24") and the records it may hold.
struct CappedNetwork {
  std::string block;
  std::size_t records = 0;
};

// A new or renewed subscription: the random identifiers are only used when the uploader has no
// record yet; an existing record keeps its uuid and code. A new record past a cap is refused,
// unless `replaceOwnOldest` lets it take the place of its client's least recently renewed one:
// no upload removes another client's record.
struct SubscriptionUpdate {
  std::string uploader;                 // the record's key: the client's address, its household, or one upload
  std::string client;                   // who uploads: the client's address or household
  std::vector<CappedNetwork> networks;  // the blocks the record counts against
  std::size_t total = 100000;           // the most records stored in all
  bool replaceOwnOldest = false;
  std::string ip;     // the feed: one "ip:port" a line
  std::string nodes;  // the same nodes with the fields their upload carried, a JSON array
  std::string newUuid;
  std::string newSubLink;
  std::int64_t nowNanos = 0;
};

struct SavedSubscription {
  // Why a new record was refused (nothing was stored): a network's cap, or the storage's.
  enum class Refused { No, NetworkFull, StorageFull };
  Refused refused = Refused::No;
  CappedNetwork fullNetwork;  // with NetworkFull: the network that has no room
  std::size_t replaced = 0;   // the client's own records the new one replaced
  model::SubInfo info;
};

// A stored subscription as its feed and page show it.
struct StoredSubscription {
  std::string ip;
  std::string nodes;  // empty for records stored before uploads kept the nodes' fields
  std::int64_t updatedNanos = 0;
};

struct ImportCounts {
  std::size_t stored = 0;   // rows added or updated
  std::size_t removed = 0;  // rows dropped because a replacing import (or enough scans) missed them
};

// One share of a scan that several processes work through together.
struct ScanChunk {
  std::int64_t scan = 0;
  std::int64_t number = 0;
  std::vector<model::IpInfo> candidates;  // IP, Port, Tls and Asn
  bool allowReserved = false;             // the scan's own setting, which every worker follows
};

struct ScanClaim {
  std::optional<ScanChunk> chunk;  // nothing: none can be claimed now
  std::size_t unfinished = 0;      // chunks of the scan not yet handed in, this one included
};

struct ScanSwap {
  bool ended = false;    // this call ended the scan (every chunk was in)
  bool swapped = false;  // ... and swapped its addresses in; not when none worked
  ImportCounts counts;
};

// A scan shared by processes on any machines through one PostgreSQL database: its addresses
// split into chunks, each claimed by one worker for a lease (a chunk whose worker died is
// claimed again once the lease has run out), the last worker to finish swapping the catalogue in.
// Leases are reckoned by the database's clock alone, so workers whose clocks disagree cannot take
// each other's chunks early.
class SharedScans {
 public:
  virtual ~SharedScans() = default;
  // Starts a scan of `chunks`: its id, or nothing while another scan runs. `allowReserved` is
  // handed to every worker with its chunks.
  virtual Expected<std::optional<std::int64_t>> start(const std::vector<std::vector<model::IpInfo>>& chunks,
                                                      std::int64_t dropAfter, bool allowReserved,
                                                      std::int64_t nowNanos) = 0;
  // The scan that runs, if any.
  virtual Expected<std::optional<std::int64_t>> running() = 0;
  // A chunk no worker holds, or one whose lease has run out, now this worker's for `leaseNanos`.
  virtual Expected<ScanClaim> claim(std::int64_t scan, const std::string& worker, std::int64_t leaseNanos) = 0;
  // Extends the lease of a chunk this worker still holds to `leaseNanos` from now: false when it
  // has lost the chunk (the lease ran out and another worker took it, or it is in).
  virtual Expected<bool> renew(const ScanChunk& chunk, const std::string& worker, std::int64_t leaseNanos) = 0;
  // Hands in a chunk's working addresses: false (and nothing stored) when its lease ran out and
  // another worker holds it now.
  virtual Expected<bool> finish(const ScanChunk& chunk, const std::string& worker,
                                const std::vector<model::IpInfo>& found) = 0;
  // Once every chunk is in: stores what they found as storeScan does and ends the scan, in one
  // transaction. Does nothing while chunks are out or once another worker has done it.
  virtual Expected<ScanSwap> swap(std::int64_t scan, std::int64_t nowNanos) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // A number that changes with every import of candidates or locations (in any instance sharing
  // the database): a cheap check whether the catalogue held in memory is still current.
  virtual Expected<std::int64_t> catalogueVersion() = 0;
  // The whole catalogue, read as one consistent snapshot with the version it has.
  virtual Expected<CatalogueRead> readCatalogue() = 0;
  // What tells this instance that another one changed the catalogue.
  virtual std::unique_ptr<CatalogueChanges> catalogueChanges() = 0;
  // Adds or updates candidates keyed by (ip, port) in one transaction; with `replace`, rows the
  // list does not name are removed. Either everything is stored or nothing is.
  virtual Expected<ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                                  std::int64_t nowNanos) = 0;
  // A scan's outcome, stored as a replacing import stores its list, except that a stored candidate
  // the scan did not find stays until `dropAfter` scans in a row have missed it (1: at once).
  virtual Expected<ImportCounts> storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                           std::int64_t nowNanos) = 0;

  // Candidates the next storeScan (or shared scan's swap) with this `dropAfter` removes whether it
  // finds them or not: they count as missed by every scan but that one.
  virtual Status dropAtNextScan(const std::vector<model::IpInfo>& list, std::int64_t dropAfter) = 0;

  // Scans shared by several processes; nothing where the backend cannot share one (SQLite).
  virtual std::unique_ptr<SharedScans> sharedScans() { return nullptr; }

  // Stores the location array exactly as given (readCatalogue returns it).
  virtual Status putLocations(const std::string& bytes, std::int64_t nowNanos) = 0;

  // Renews the uploader's record, or stores a new one within the caps.
  virtual Expected<SavedSubscription> saveSubscription(const SubscriptionUpdate& update) = 0;
  // The subscription with this code, if there is one.
  virtual Expected<std::optional<StoredSubscription>> subscription(const std::string& subLink) = 0;
  // The codes of every stored subscription.
  virtual Expected<std::vector<std::string>> subscriptionCodes() = 0;
  // Where other instances may store subscriptions too (PostgreSQL): tells `news` of each new code
  // from then on, and waits like catalogueChanges() (returning also once the listening begins).
  // Null where this instance alone stores them.
  virtual std::unique_ptr<CatalogueChanges> subscriptionNews(SubscriptionNews news) = 0;
  // Removes the subscriptions last renewed before `cutoffNanos`, at most `batch` rows per
  // statement so neither backend holds a long lock; how many went.
  virtual Expected<std::size_t> expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) = 0;
};

// How long the server waits on a PostgreSQL database that may stall (a held lock, a stopped or
// cut-off server). The URL's own statement_timeout, if any, replaces `statementTimeout`.
struct DatabaseLimits {
  // Set as every connection's statement_timeout.
  std::chrono::milliseconds statementTimeout{15'000};
  // How much longer than the statement timeout an answer may take before the connection is
  // given up: a stopped or unreachable server cannot even report that a statement timed out.
  std::chrono::milliseconds answerMargin{5'000};
};

// "sqlite:PATH" or "postgresql://..." ("postgres://" too). The schema is created or migrated
// before this returns. `connections` bounds the pool (at least 1).
Expected<std::unique_ptr<Store>> openStore(const std::string& url, std::size_t connections,
                                           const DatabaseLimits& limits = {});

// The database file a "sqlite:PATH" URL names; nothing for any other URL.
std::optional<std::string> sqlitePath(const std::string& url);

// Fails for a URL that names neither backend.
Status checkDatabaseUrl(const std::string& url);

// The URL or key=value connection string with every secret libpq knows (password, sslpassword,
// ...) replaced by "***", for messages and logs; only the scheme and "***" when libpq cannot read it.
std::string redactDatabaseUrl(const std::string& url);

// The texts of a database URL that libpq may repeat in its messages and that must never be
// shown: every secret value as libpq reads it, and the pieces of a password written without
// percent-encoding that libpq takes for the host, port or database name.
struct UrlSecrets {
  std::vector<std::string> anywhere;  // masked wherever they occur
  std::vector<std::string> asWords;   // short pieces: masked where no letter or digit adjoins them
};
UrlSecrets urlSecrets(const std::string& url);
// `text` (a message from libpq) with every secret replaced by "***".
std::string maskSecrets(std::string text, const UrlSecrets& secrets);

net::Time timeFromNanos(std::int64_t nanos);

}  // namespace quarlo::server
