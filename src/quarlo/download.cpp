// The download speed measurement through one address.
#include "quarlo/download.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include "net/url.hpp"

namespace quarlo::engine {

namespace {

double secondsOf(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Why an exchange that ended before its body gave nothing.
std::string_view failureOf(const net::HttpFailure& failure) {
  switch (failure.cause) {
    case net::HttpCause::Tls: return download_failure::kTls;
    case net::HttpCause::Timeout: return download_failure::kTimeout;
    case net::HttpCause::Reset: return download_failure::kReset;
    case net::HttpCause::Other: break;
  }
  return failure.stage == net::HttpStage::Request ? download_failure::kTarget : download_failure::kNoReply;
}

std::string headerOf(const net::HttpReply& reply, std::string_view name) {
  for (const auto& h : reply.headers)
    if (boost::algorithm::iequals(h.name, name)) return h.value;
  return {};
}

}  // namespace

double kibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return 0;
  const double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return static_cast<double>(bytes) / seconds * 0.0009765625;
}

std::string statusFailure(int status) { return "status-" + std::to_string(status); }

asio::awaitable<DownloadOutcome> measureDownload(std::string ip, std::int64_t port, bool tls, std::string target,
                                                 Dialer dialer, SlotPool* handshakeSlots, net::ByteBudget* budget) {
  DownloadOutcome outcome;
  if (budget != nullptr && budget->spent()) {
    outcome.failure = download_failure::kBudget;
    co_return outcome;
  }
  // A target that cannot form a URL is known before any connection is opened.
  if (auto url = net::parseUrl(std::string(tls ? "https://" : "http://") + target); !url) {
    outcome.failure = download_failure::kTarget;
    co_return outcome;
  }
  auto connected = co_await dialer.connect(Link::Download, std::move(ip), port, kConnectLimit);
  if (!connected) {
    outcome.failure = download_failure::kConnect;
    co_return outcome;
  }

  // The clock starts once the handshake may begin: TLS, the request and the wait for the headers
  // count.
  auto slot = co_await handshakeSlot(tls, handshakeSlots);
  EdgeRequest request{.tls = tls,
                      .target = std::move(target),
                      .limits = {.timeout = kDownloadLimit, .discardBody = true, .budget = budget}};
  const auto reply = co_await edgeExchange(std::move(connected->socket), std::move(request), std::move(slot));
  const auto elapsed = Clock::now() - reply.began;
  outcome.seconds = secondsOf(elapsed);
  const auto& result = reply.result;
  // No reply at all is a failed measurement; a body cut short (the 5 s limit ends every long
  // download) still counts what arrived.
  if (!result && result.error().stage != net::HttpStage::Body) {
    outcome.failure = failureOf(result.error());
    co_return outcome;
  }
  const net::HttpReply& got = result ? *result : result.error().partial;
  outcome.status = got.status;
  outcome.bytes = got.bodyBytes;
  outcome.speed = kibPerSecond(got.bodyBytes, elapsed);
  if (got.status < 200 || got.status > 299) outcome.failure = statusFailure(got.status);
  else if (got.bodyBytes == 0 && got.budgetSpent) outcome.failure = download_failure::kBudget;
  else if (got.bodyBytes == 0) outcome.failure = result ? download_failure::kNoBytes : failureOf(result.error());
  co_return outcome;
}

asio::awaitable<double> getDownloadSpeed(std::string ip, std::int64_t port, bool tls, std::string target, Dialer dialer,
                                         SlotPool* handshakeSlots) {
  const auto outcome =
      co_await measureDownload(std::move(ip), port, tls, std::move(target), std::move(dialer), handshakeSlots, nullptr);
  co_return outcome.speed;
}

asio::awaitable<Expected<TargetAnswer>> askTarget(std::string ip, std::int64_t port, bool tls, std::string target,
                                                  Dialer dialer) {
  auto connected = co_await dialer.connect(Link::Download, std::move(ip), port, kConnectLimit);
  if (!connected) co_return fail(connected.error().text);
  // A few KB of body are enough to know the headers came; a file is cut there.
  EdgeRequest request{.tls = tls, .target = std::move(target), .limits = {.timeout = kDownloadLimit, .bodyCap = 4096}};
  const auto reply = co_await edgeExchange(std::move(connected->socket), std::move(request), net::HeldSlot{});
  if (!reply.result && reply.result.error().stage != net::HttpStage::Body) co_return fail(reply.result.error().text);
  const net::HttpReply& got = reply.result ? *reply.result : reply.result.error().partial;
  co_return TargetAnswer{got.status, headerOf(got, "Content-Type"), headerOf(got, "Location")};
}

std::optional<std::string> notAFile(const TargetAnswer& answer) {
  const std::string status = "HTTP " + std::to_string(answer.status);
  if (answer.status >= 300 && answer.status <= 399) return status + " " + answer.location;
  if (answer.status < 200 || answer.status > 299) return status;
  // An HTML page in place of the file is most often a block or login page.
  const std::string& type = answer.contentType;
  if (type.size() >= 9 && boost::algorithm::iequals(std::string_view(type).substr(0, 9), "text/html"))
    return status + " " + type;
  return std::nullopt;
}

}  // namespace quarlo::engine
