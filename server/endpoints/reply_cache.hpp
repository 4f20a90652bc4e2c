#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarlo::server {

// Catalogue replies as rendered for one catalogue version. A full candidate list is megabytes
// of JSON; most requests ask for the same few filters, so each is rendered once per import.
// Each entry is charged what it really costs (key, bookkeeping, body) and the entries are
// counted too, so millions of tiny replies to distinct filters cannot fill memory either; the
// least recently used make room. A reply dearer than the whole budget is not kept at all.
class ReplyCache {
 public:
  // Room for several full candidate lists of a large catalogue (200,000 candidates make about
  // 50 MB), so the full list and the large filters stay cached side by side.
  static constexpr std::size_t kBudgetBytes = 256u << 20;
  static constexpr std::size_t kMaxEntries = 100'000;
  // What an entry costs beyond its key and body: hash and list nodes, the shared body's control
  // block and string header, allocator rounding.
  static constexpr std::size_t kEntryOverhead = 192;

  explicit ReplyCache(std::size_t budgetBytes = kBudgetBytes, std::size_t maxEntries = kMaxEntries)
      : budget_(budgetBytes), maxEntries_(maxEntries) {}
  std::shared_ptr<const std::string> find(const std::string& key, std::int64_t version);
  void put(const std::string& key, std::int64_t version, std::shared_ptr<const std::string> body);
  std::size_t costBytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    std::string key;
    std::int64_t version;
    std::shared_ptr<const std::string> body;
  };
  using Order = std::list<Entry>;  // most recently used first
  static std::size_t cost(const std::string& key, const std::string& body) {
    return 2 * key.size() + body.size() + kEntryOverhead;  // the key is held by the entry and the index
  }
  void erase(Order::iterator it);

  const std::size_t budget_, maxEntries_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  std::size_t cost_ = 0;
};

}  // namespace quarlo::server
