// Changes as PostgreSQL announces them: every import notifies kCatalogueChannel as it commits
// (PgConnection::announceCatalogueChange), every new subscription kSubscriptionChannel with its
// code, and each instance listens on a connection of its own per channel, reopened when it
// breaks. An eventfd ends a wait from another thread.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "server/store/pg_notifications.hpp"

#include "server/store/pg_driver.hpp"

namespace quarlo::server {
namespace {

class NotifiedChanges final : public CatalogueChanges {
 public:
  NotifiedChanges(std::string url, DatabaseLimits limits, std::string channel, SubscriptionNews news)
      : url_(std::move(url)),
        limits_(limits),
        channel_(std::move(channel)),
        news_(std::move(news)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~NotifiedChanges() override {
    if (wake_ >= 0) ::close(wake_);
  }

  void wait(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (interrupted_) return;
    if (!conn_) {
      // Whatever was announced before the listening began is missed: the caller looks at the
      // version now. A database that is away is tried again after this wait, not in a tight loop.
      if (!listen()) sleepUntil(deadline);
      return;
    }
    pollfd p[2] = {{PQsocket(conn_->handle()), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || interrupted_) return;
      const int rc = ::poll(p, 2, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || (p[1].revents & POLLIN) != 0) return;
      if (PQconsumeInput(conn_->handle()) == 0) {
        conn_.reset();  // broken: reopened on the next wait; the caller checks the version now
        if (news_.listening) news_.listening(false);
        return;
      }
      bool told = false;
      while (PGnotify* n = PQnotifies(conn_->handle())) {
        if (news_.stored && n->extra != nullptr) news_.stored(n->extra);
        PQfreemem(n);
        told = true;
      }
      // Codes are handed over as they come; only a change of the catalogue needs a look.
      if (told && !news_.stored) return;
    }
  }

  // Only in case a notification was lost, which a broken connection already wakes for.
  std::chrono::milliseconds lookEvery() const override { return std::chrono::seconds(30); }

  void interrupt() override {
    interrupted_ = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(wake_, &one, sizeof one));
  }

 private:
  bool listen() {
    auto opened = PgConnection::open(url_, limits_);
    if (!opened) return false;
    if (!(*opened)->script("LISTEN " + channel_)) return false;
    conn_ = std::move(*opened);
    if (news_.listening) news_.listening(true);
    return true;
  }
  void sleepUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || interrupted_) return;
    pollfd p{wake_, POLLIN, 0};
    static_cast<void>(::poll(&p, 1, static_cast<int>(left)));
  }

  const std::string url_;
  const DatabaseLimits limits_;
  const std::string channel_;
  const SubscriptionNews news_;
  const int wake_;
  std::atomic<bool> interrupted_{false};
  std::unique_ptr<PgConnection> conn_;
};

}  // namespace

std::unique_ptr<CatalogueChanges> notifiedChanges(std::string url, DatabaseLimits limits, std::string channel,
                                                  SubscriptionNews news) {
  return std::make_unique<NotifiedChanges>(std::move(url), limits, std::move(channel), std::move(news));
}

}  // namespace quarlo::server
