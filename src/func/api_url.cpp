#include "func/api_url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>

#include <build_settings.hpp>

#include <memory>

#include "model/messages.hpp"
#include "net/asio.hpp"
#include "net/http.hpp"

namespace quarlo::func {

namespace asio = boost::asio;
using net::Clock;

namespace {

using ProbeOutcome = Expected<RequestResult>;
// Every probe hands its outcome in here. There is room for all of them, so a probe never waits,
// and probes still running after the race has decided keep the channel alive and write into it
// harmlessly.
using Outcomes = asio::experimental::channel<void(boost::system::error_code, ProbeOutcome)>;

asio::awaitable<ProbeOutcome> tryRequestWith(Srv srv, Clock::duration limit, net::Console& console) {
  const auto start = Clock::now();
  net::HttpRequest request;
  request.url = srv.String() + "/ping";
  request.headers = {{"User-Agent", std::string(kProbeUserAgent)}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  net::ExchangeLimits limits;
  limits.timeout = limit;
  limits.bodyCap = kProbeBodyCap;
  net::HttpResult response = co_await net::httpExchange(std::move(request), limits);
  if (!response) {
    if (response.error().stage == net::HttpStage::Request) {
      console.line(msg::kRequestFailed);
      co_return fail(std::move(response.error().text));
    }
    if (response.error().stage == net::HttpStage::Exchange) co_return fail(std::string(msg::kRequestFailed));
  }
  // A body that broke off counts for what arrived; the status is not looked at.
  const std::string& body = response ? response->body : response.error().partial.body;
  if (body != "pong") co_return fail(std::string(msg::kRequestFailed));
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  co_return RequestResult{std::move(srv), took};
}

asio::awaitable<void> sendRequests(std::shared_ptr<Outcomes> outcomes, Srv srv, Clock::duration probeLimit,
                                   net::Console& console) {
  ProbeOutcome probe = co_await tryRequestWith(std::move(srv), probeLimit, console);
  outcomes->try_send(boost::system::error_code{}, std::move(probe));
}

}  // namespace

Srv fallbackSrv() { return Srv{std::string(settings::kApiHost), 2052, false}; }

asio::awaitable<Expected<RequestResult>> TryRequest(Srv srv, net::Console& console) {
  co_return co_await tryRequestWith(std::move(srv), kProbeTimeout, console);
}

asio::awaitable<RequestResult> checkUrlWith(std::vector<Srv> list, RaceLimits limits, net::Console& console) {
  auto executor = co_await asio::this_coro::executor;
  auto outcomes = std::make_shared<Outcomes>(executor, list.size());
  for (const Srv& srv : list)
    asio::co_spawn(executor, sendRequests(outcomes, srv, limits.probe, console), asio::detached);

  const auto acceptNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.accept).count();
  for (std::size_t finished = 0; finished < list.size(); ++finished) {
    auto [ec, outcome] = co_await outcomes->async_receive(net::kTuple);
    if (ec) break;
    if (outcome && outcome->ResponseTime < acceptNs) co_return std::move(*outcome);
  }
  if (!list.empty()) console.line(msg::kRaceFailed);
  co_return RequestResult{fallbackSrv(), 0};
}

asio::awaitable<RequestResult> CheckUrl(std::vector<Srv> list, net::Console& console) {
  co_return co_await checkUrlWith(std::move(list), {}, console);
}

}  // namespace quarlo::func
