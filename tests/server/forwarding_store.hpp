#pragma once
// A store that hands every call to another one: the base of the tests' wrappers, which override
// only the calls they watch or hold back. A new Store call is written here once.
#include <string>
#include <utility>
#include <vector>

#include "server/store/store.hpp"

namespace quarlo::test {

class ForwardingStore : public server::Store {
 public:
  explicit ForwardingStore(server::Store& inner) : inner_(inner) {}

  Expected<std::int64_t> catalogueVersion() override { return called(), inner_.catalogueVersion(); }
  Expected<server::CatalogueRead> readCatalogue() override { return called(), inner_.readCatalogue(); }
  Expected<server::ImportCounts> importCandidates(const std::vector<model::IpInfo>& list, bool replace,
                                                  std::int64_t nowNanos) override {
    return called(), inner_.importCandidates(list, replace, nowNanos);
  }
  Expected<server::ImportCounts> storeScan(const std::vector<model::IpInfo>& found, std::int64_t dropAfter,
                                           std::int64_t nowNanos) override {
    return called(), inner_.storeScan(found, dropAfter, nowNanos);
  }
  Status dropAtNextScan(const std::vector<model::IpInfo>& list, std::int64_t dropAfter) override {
    return called(), inner_.dropAtNextScan(list, dropAfter);
  }
  Status putLocations(const std::string& bytes, std::int64_t nowNanos) override {
    return called(), inner_.putLocations(bytes, nowNanos);
  }
  Expected<server::SavedSubscription> saveSubscription(const server::SubscriptionUpdate& update) override {
    return called(), inner_.saveSubscription(update);
  }
  Expected<std::optional<server::StoredSubscription>> subscription(const std::string& subLink) override {
    return called(), inner_.subscription(subLink);
  }
  Expected<std::size_t> expireSubscriptions(std::int64_t cutoffNanos, std::size_t batch) override {
    return called(), inner_.expireSubscriptions(cutoffNanos, batch);
  }

  // The server's background readers: they listen for changes and read the live codes on threads
  // of their own whenever listening (re)starts, never for a request, so they are not called().
  std::unique_ptr<server::CatalogueChanges> catalogueChanges() override { return inner_.catalogueChanges(); }
  Expected<std::vector<std::string>> subscriptionCodes() override { return inner_.subscriptionCodes(); }
  std::unique_ptr<server::CatalogueChanges> subscriptionNews(server::SubscriptionNews news) override {
    return inner_.subscriptionNews(std::move(news));
  }
  // sharedScans() is not forwarded: the wrapped store serves the server, not a scan.

 protected:
  // Before every call a request may make, on the caller's thread.
  virtual void called() {}

  server::Store& inner_;
};

}  // namespace quarlo::test
