#include "func/api_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quarlo/settings.hpp>

#include <iostream>
#include <memory>
#include <mutex>

#include "net/http.hpp"

namespace quarlo::func {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProbeFailed = "请求失败";

// What the probes of one race share with its selector. The probes keep it alive, so those
// still running after the selector has decided write into it harmlessly.
struct RaceState {
  explicit RaceState(asio::any_io_executor executor, std::size_t probes) : ended(std::move(executor), probes) {}
  std::mutex mu;          // guards the three below
  RequestResult result;   // the latest success
  bool found = false;
  std::size_t finished = 0;
  // One message per finished probe wakes the selector. There is room for all of them, so a probe
  // never waits on it, whether or not anybody still listens.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

asio::awaitable<TryOutcome> tryRequestWith(Srv srv, Clock::duration limit) {
  const auto start = Clock::now();
  net::HttpRequest request;
  request.url = srv.String() + "/ping";
  request.headers = {{"User-Agent", std::string(kProbeUserAgent)}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  net::ExchangeLimits limits;
  limits.timeout = limit;
  limits.bodyCap = kProbeBodyCap;
  net::HttpResponse response = co_await net::httpExchange(std::move(request), limits);
  if (response.stage == net::HttpStage::Request) {
    std::cout << kProbeFailed << '\n' << std::flush;
    co_return TryOutcome{0, Srv{}, std::move(response.error)};
  }
  if (response.stage == net::HttpStage::Exchange) co_return TryOutcome{0, std::move(srv), std::string(kProbeFailed)};
  // A body that broke off counts for what arrived; the status is not looked at.
  if (response.body != "pong") co_return TryOutcome{0, std::move(srv), std::string(kProbeFailed)};
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  co_return TryOutcome{took, std::move(srv), std::nullopt};
}

asio::awaitable<void> sendRequests(std::shared_ptr<RaceState> state, Srv srv, Clock::duration probeLimit) {
  TryOutcome probe = co_await tryRequestWith(std::move(srv), probeLimit);
  {
    std::lock_guard lock(state->mu);
    if (!probe.err) {
      state->result = RequestResult{std::move(probe.srv), probe.duration, std::nullopt};
      state->found = true;
    }
    ++state->finished;
  }
  state->ended.try_send(boost::system::error_code{});
}

}  // namespace

Srv fallbackSrv() { return Srv{std::string(settings::kApiHost), 2052, false}; }

asio::awaitable<TryOutcome> TryRequest(Srv srv) { co_return co_await tryRequestWith(std::move(srv), kProbeTimeout); }

asio::awaitable<RequestResult> checkUrlWith(std::vector<Srv> list, RaceLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(executor, list.size());
  for (const Srv& srv : list) asio::co_spawn(executor, sendRequests(state, srv, limits.probe), asio::detached);
  if (list.empty()) co_return RequestResult{fallbackSrv(), 0, std::nullopt};

  const auto acceptNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.accept).count();
  for (;;) {
    bool allFailed = false;
    {
      // Both rules on one view of the state: a success recorded by the last probe still wins.
      std::lock_guard lock(state->mu);
      if (state->found && !state->result.Error && state->result.ResponseTime < acceptNs) co_return state->result;
      allFailed = state->finished == list.size();
    }
    if (allFailed) {
      std::cout << "线路检测失败将尝试使用默认线路\n" << std::flush;
      co_return RequestResult{fallbackSrv(), 0, std::nullopt};
    }
    co_await state->ended.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<RequestResult> CheckUrl(std::vector<Srv> list) { co_return co_await checkUrlWith(std::move(list), {}); }

}  // namespace quarlo::func
