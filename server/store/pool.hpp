#pragma once
// A bounded set of database connections, each handed to one thread at a time. Connections are
// opened on demand. A connection given back that is no longer healthy() (it broke, or stopped
// answering) is closed instead of kept, whatever the method that used it did, so the next lease
// opens a fresh one. Waits for a free connection are bounded and counted in the metrics.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/expected.hpp"
#include "server/metrics/metrics.hpp"

namespace quarlo::server {

// The longest a request waits for a connection when all are in use. Requests hold one for a
// query or a transaction, so a wait this long means the database itself is stuck.
inline constexpr std::chrono::seconds kPoolWaitLimit{10};

template <class Conn>
class ConnectionPool {
 public:
  using Factory = std::function<Expected<std::unique_ptr<Conn>>()>;

  ConnectionPool(std::size_t capacity, Factory open, std::chrono::milliseconds waitLimit = kPoolWaitLimit)
      : capacity_(capacity < 1 ? 1 : capacity), open_(std::move(open)), waitLimit_(waitLimit) {}

  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      release();
      pool_ = o.pool_;
      conn_ = std::move(o.conn_);
      o.pool_ = nullptr;
      return *this;
    }
    ~Lease() { release(); }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    void release() {
      if (pool_ != nullptr) pool_->giveBack(std::move(conn_));
      pool_ = nullptr;
    }
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  Expected<Lease> acquire() {
    std::unique_lock lock(mu_);
    auto available = [&] { return !idle_.empty() || leased_ < capacity_; };
    if (!available()) {
      metrics().poolWait();
      if (!cv_.wait_for(lock, waitLimit_, available)) {
        metrics().poolTimeout();
        return fail("no database connection came free within " + std::to_string(waitLimit_.count()) + " ms");
      }
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      ++leased_;
      return Lease(this, std::move(conn));
    }
    ++leased_;
    lock.unlock();
    auto opened = open_();
    if (!opened) {
      giveBack(nullptr);
      return opened.failure();
    }
    return Lease(this, std::move(opened.value()));
  }

 private:
  void giveBack(std::unique_ptr<Conn> conn) {
    {
      std::lock_guard lock(mu_);
      --leased_;
      if (conn && healthy(*conn)) idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

  // A connection type that cannot break (no healthy()) is always kept.
  static bool healthy(const Conn& conn) {
    if constexpr (requires { conn.healthy(); }) return conn.healthy();
    else return true;
  }

  const std::size_t capacity_;
  Factory open_;
  const std::chrono::milliseconds waitLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t leased_ = 0;
};

}  // namespace quarlo::server
