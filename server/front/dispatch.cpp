#include "server/front/front_impl.hpp"

#include <boost/asio/post.hpp>

namespace quarlo::server {

namespace asio = boost::asio;
using net::Clock;
using net::kTuple;

namespace {

// A request on its way to a worker and its reply on the way back through the event loop.
struct Handoff {
  std::optional<Reply> reply;
  bool started = false;                // a worker took it up (event loop only)
  std::atomic<bool> abandoned{false};  // answered 503 already: a worker that gets to it skips it
  asio::steady_timer* wake = nullptr;  // the waiting connection's timer; event loop only
};

}  // namespace

Reply HttpFront::Impl::answer(const Endpoint& endpoint, const Request& request) {
  try {
    return router.answer(endpoint, request);
  } catch (const std::exception& e) {
    return errorReply(endpoint, 500, "internal server failure", e.what());
  }
}

// Runs the router on the worker pool. A request waits at most `queueWait` for a worker to take
// it up, then it is answered 503; once taken up, its wait is bounded by the database's own
// limits. A worker cannot be interrupted inside a database call, but no connection waits for
// one that is stuck in the queue behind it.
asio::awaitable<Reply> HttpFront::Impl::dispatch(const Endpoint& endpoint, Request request) {
  auto handoff = std::make_shared<Handoff>();
  asio::steady_timer wait(io, limits.queueWait);
  handoff->wake = &wait;
  auto wakeWith = [this, handoff](auto&& change) {
    asio::post(io, [handoff, change = std::move(change)]() mutable {
      change(*handoff);
      if (handoff->wake != nullptr) handoff->wake->cancel();
    });
  };
  ++busyWorkers;
  asio::post(workers, [this, &endpoint, handoff, wakeWith, request = std::move(request)] {
    if (!handoff->abandoned) {
      wakeWith([](Handoff& h) { h.started = true; });
      wakeWith([reply = answer(endpoint, request)](Handoff& h) mutable { h.reply = std::move(reply); });
    }
    --busyWorkers;
  });
  for (;;) {
    co_await wait.async_wait(kTuple);
    if (handoff->reply || !handoff->started) break;
    wait.expires_at(Clock::time_point::max());
  }
  handoff->wake = nullptr;
  if (handoff->reply) co_return std::move(*handoff->reply);
  handoff->abandoned = true;
  metrics().poolTimeout();
  co_return errorReply(endpoint, 503, "the server is too busy to answer now; try again");
}

}  // namespace quarlo::server
