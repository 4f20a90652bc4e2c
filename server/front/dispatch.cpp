#include "server/front/front_impl.hpp"

#include <boost/asio/post.hpp>

namespace quarlo::server {

namespace asio = boost::asio;
using net::Clock;
using net::kTuple;

namespace {

// A request on its way to a worker and its reply on the way back through the event loop.
class Handoff {
 public:
  explicit Handoff(Request request) : request_(new Request(std::move(request))) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { delete request_.load(); }

  // The request, to whoever comes first: the worker that answers it, or the connection that
  // stopped waiting for one (and frees it at once, body and all). The other gets none.
  std::unique_ptr<Request> take() { return std::unique_ptr<Request>(request_.exchange(nullptr)); }

  std::optional<Reply> reply;          // event loop only
  asio::steady_timer* wake = nullptr;  // the waiting connection's timer; event loop only

 private:
  std::atomic<Request*> request_;
};

}  // namespace

Reply HttpFront::Impl::answer(const Endpoint& endpoint, const Request& request, bool mayRender) {
  try {
    return router.answer(endpoint, request, mayRender);
  } catch (const std::exception& e) {
    return errorReply(endpoint, 500, "internal server failure", e.what());
  }
}

// Runs the router on the worker pool. A request waits at most `queueWait` for a worker to take
// it up, then it is answered 503; once taken up, its wait is bounded by the database's own
// limits. A worker cannot be interrupted inside a database call, but no connection waits for
// one that is stuck in the queue behind it.
asio::awaitable<Reply> HttpFront::Impl::dispatch(const Endpoint& endpoint, Request request, asio::thread_pool& pool) {
  auto handoff = std::make_shared<Handoff>(std::move(request));
  asio::steady_timer wait(io, limits.queueWait);
  handoff->wake = &wait;
  ++busyWorkers;
  asio::post(pool, [this, &endpoint, handoff] {
    if (auto taken = handoff->take()) {
      Reply reply = answer(endpoint, *taken);
      taken.reset();
      asio::post(io, [handoff, reply = std::move(reply)]() mutable {
        handoff->reply = std::move(reply);
        if (handoff->wake != nullptr) handoff->wake->cancel();
      });
    }
    --busyWorkers;
  });
  co_await wait.async_wait(kTuple);
  // Out of time: unless a worker has taken the request up, give it up. One that has is waited
  // for; the database's own limits bound that wait.
  if (!handoff->reply && handoff->take()) {
    handoff->wake = nullptr;
    metrics().poolTimeout();
    co_return errorReply(endpoint, 503, "the server is too busy to answer now; try again");
  }
  while (!handoff->reply) {
    wait.expires_at(Clock::time_point::max());
    co_await wait.async_wait(kTuple);
  }
  handoff->wake = nullptr;
  co_return std::move(*handoff->reply);
}

}  // namespace quarlo::server
