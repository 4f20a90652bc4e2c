#include "server/store/catalogue.hpp"

#include <algorithm>
#include <set>

#include "server/metrics/metrics.hpp"

namespace quarlo::server {

namespace {

std::shared_ptr<const CatalogueView> viewOf(CatalogueRead read) {
  auto view = std::make_shared<CatalogueView>();
  view->version = read.version;
  std::set<std::int64_t> asns, ports;
  std::set<std::string> iatas;  // std::string orders by bytes
  for (const auto& c : read.candidates) {
    asns.insert(c.Asn);
    ports.insert(c.Port);
    iatas.insert(c.IATA);
  }
  view->asns.assign(asns.begin(), asns.end());
  view->ports.assign(ports.begin(), ports.end());
  view->iatas.assign(iatas.begin(), iatas.end());
  view->candidates = std::move(read.candidates);
  view->candidates.shrink_to_fit();
  view->locations = locationsInUse(std::move(read.locations));
  view->unlocated = unlocatedCodes(*view->locations, view->iatas);
  return view;
}

}  // namespace

std::vector<model::IpInfo> CatalogueView::matching(const CandidateFilter& filter) const {
  std::vector<model::IpInfo> out;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(out),
               [&](const model::IpInfo& c) { return filter.matches(c); });
  return out;
}

Catalogue::Catalogue() : view_(std::make_shared<const CatalogueView>()) {}

std::shared_ptr<const CatalogueView> Catalogue::view() const {
  std::lock_guard lock(mu_);
  return view_;
}

Status Catalogue::refresh(Store& store) {
  auto version = store.catalogueVersion();
  if (!version) return version.failure();
  if (*version != view()->version) {
    auto read = store.readCatalogue();
    if (!read) return read.failure();
    auto fresh = viewOf(std::move(*read));
    metrics().catalogueHeld(fresh->version, fresh->candidates.size());
    metrics().unlocatedCodes(fresh->unlocated.size());
    std::lock_guard lock(mu_);
    view_ = std::move(fresh);
  }
  metrics().catalogueConfirmed(nowNanos());
  return {};
}

namespace {

Repeating follow(Store& store, Catalogue& catalogue, CatalogueFollower::Log log,
                 std::optional<std::chrono::milliseconds> interval) {
  auto changes = store.catalogueChanges();
  const auto every = interval.value_or(changes->lookEvery());
  // Failures are logged when they begin and when they end, not at every look.
  auto step = [&store, &catalogue, log = std::move(log), failing = false]() mutable {
    const Status s = catalogue.refresh(store);
    if (!s && !failing) log("catalogue: cannot check the database, serving the catalogue held: " + s.error());
    if (s && failing) log("catalogue: the database answers again");
    failing = !s;
  };
  return Repeating(std::move(step), std::move(changes), every);
}

}  // namespace

CatalogueFollower::CatalogueFollower(Store& store, Catalogue& catalogue, Log log,
                                     std::optional<std::chrono::milliseconds> interval)
    : thread_(follow(store, catalogue, std::move(log), interval)) {}

}  // namespace quarlo::server
