#pragma once
// The catalogue each instance holds in memory and answers every filter from: the catalogue
// endpoints never wait on the database, and keep answering with the last catalogue they knew
// while it stalls. A follower thread keeps it current: told of changes by the database where it
// can (PostgreSQL's notifications), checking the version now and then everywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/locations/locations.hpp"
#include "server/store/repeating.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

// One catalogue version, as read; never changed once built, shared by every reply built from it.
struct CatalogueView {
  std::int64_t version = -1;  // none read yet
  std::vector<model::IpInfo> candidates;
  // Distinct values: ASNs and ports ascending, codes in byte order.
  std::vector<std::int64_t> asns, ports;
  std::vector<std::string> iatas;
  // The location table in use: the imported one, or the compiled-in one while none is.
  std::shared_ptr<const std::string> locations = shippedLocations();
  // Codes of `iatas` the table lacks: their rows show the tool no city.
  std::vector<std::string> unlocated;

  // The matching candidates, in import order.
  std::vector<model::IpInfo> matching(const CandidateFilter& filter) const;
};

class Catalogue {
 public:
  Catalogue();
  // The catalogue to answer from; never null.
  std::shared_ptr<const CatalogueView> view() const;
  // Asks the store whether the catalogue moved and reads it whole when it did. On failure the
  // catalogue held stays as it was.
  Status refresh(Store& store);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const CatalogueView> view_;
};

// Keeps a Catalogue current from its own thread: a look at the version whenever the store tells
// of a change, and at least every `interval` (by default the store's own).
class CatalogueFollower {
 public:
  using Log = std::function<void(std::string_view line)>;
  CatalogueFollower(Store& store, Catalogue& catalogue, Log log,
                    std::optional<std::chrono::milliseconds> interval = std::nullopt);
  bool stop(std::chrono::milliseconds limit) { return thread_.stop(limit); }

 private:
  Repeating thread_;
};

}  // namespace quarlo::server
