// The connectivity probe of one address: its checks, declared in one table and run alike.
#include "quarlo/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <optional>

#include "quarlo/checks.hpp"

namespace quarlo::engine {

namespace {

// The word for a connection that did not open.
std::string_view connectFailure(const net::ConnectFailure& failure) {
  if (failure.outOfDescriptors) return drop::kDescriptors;
  if (failure.noLocalAddress) return drop::kInterface;
  return drop::kConnect;
}

bool always(const PassRules&) { return true; }
bool never(const PassRules&) { return false; }
bool whenWebSocketRequired(const PassRules& rules) { return rules.requireWebSocket; }

std::string traceTarget(const Targets& t) { return t.trace + "/cdn-cgi/trace"; }
std::string portcheckTarget(const Targets& t) { return t.portcheck; }
std::string webSocketTarget(const Targets& t) { return t.portcheck + "/ws"; }

// A probe's checks in the order it makes them; the first that fails and drops the address ends
// the probe. Each names the connection it opens, its time limits, whether its TLS handshake waits
// for a slot, how often it is tried, what a failure means and the word that tells it, what it asks
// for and what it runs.
constexpr std::array<ProbeCheck, 3> kProbeChecks{{
    {.link = Link::Trace,
     .limits = {.connect = kConnectLimit, .exchange = kTraceLimit, .deadline = kTraceDeadline},
     .takesHandshakeSlot = true,
     .sampled = true,
     .failureDrops = always,
     .dropReason = drop::kTrace,
     .target = traceTarget,
     .run = traceThrough},
    {.link = Link::SourcePortCheck,
     .limits = {.connect = kConnectLimit, .exchange = kSourcePortLimit, .deadline = kSourcePortLimit},
     .takesHandshakeSlot = true,
     .attempts = kSourcePortAttempts,
     .failureDrops = never,
     .dropReason = {},
     .target = portcheckTarget,
     .run = askSourcePort},
    {.link = Link::WebSocketCheck,
     .limits = {.connect = kWebSocketLimit,
                .exchange = kWebSocketLimit,
                .deadline = kWebSocketLimit,
                .connectWithinDeadline = true},
     .takesHandshakeSlot = true,
     .failureDrops = whenWebSocketRequired,
     .dropReason = drop::kWebSocket,
     .target = webSocketTarget,
     .run = echoOverWebSocket},
}};

// The descriptor budget counts one connection per Link before ProbeCount: each check must open
// one of those, and no two the same.
constexpr bool oneCheckPerProbeLink() {
  if (kProbeChecks.size() != kDescriptorsPerProbe) return false;
  for (std::size_t i = 0; i < kProbeChecks.size(); ++i) {
    if (kProbeChecks[i].link >= Link::ProbeCount) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kProbeChecks[j].link == kProbeChecks[i].link) return false;
  }
  return true;
}
static_assert(oneCheckPerProbeLink(), "every check opens a connection of a Link of its own before Link::ProbeCount");

constexpr const ProbeCheck& checkOf(Link link) {
  return *std::find_if(kProbeChecks.begin(), kProbeChecks.end(),
                       [link](const ProbeCheck& c) { return c.link == link; });
}

std::int64_t nanosecondsOf(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// One connect of the probe's link `link`. A sampled one goes into the probe's samples: its time,
// or lost when it was refused or timed out (a connect the process or the interface could not
// make tells nothing of the address).
asio::awaitable<Expected<net::Connection, net::ConnectFailure>> connectOnce(Link link, bool sampled, ProbeState& probe,
                                                                            Clock::duration limit) {
  auto connected = co_await probe.context.dialer.connect(link, probe.candidate.IP, probe.candidate.Port, limit);
  if (sampled) {
    ++probe.samplesTried;
    if (connected) probe.outcome.steps.samples.push_back(nanosecondsOf(connected->opened - connected->started));
    else if (connectFailure(connected.error()) == drop::kConnect) probe.outcome.steps.samples.push_back(std::nullopt);
  }
  co_return connected;
}

// Counted by tries, so a connect that is no sample still uses one up and the probe ends.
bool samplesLeft(const ProbeState& probe) { return probe.samplesTried < probe.context.pings; }

// The check's connection. A sampled check tries again while samples are left, so its work runs on
// the first connection that opens.
asio::awaitable<std::optional<net::Connection>> open(const ProbeCheck& check, ProbeState& probe,
                                                     Clock::duration limit) {
  for (;;) {
    auto connected = co_await connectOnce(check.link, check.sampled, probe, limit);
    if (connected) co_return std::move(*connected);
    probe.failure = connectFailure(connected.error());
    if (!check.sampled || probe.failure != drop::kConnect || !samplesLeft(probe)) co_return std::nullopt;
  }
}

// One more sample, on a connection of its own that is closed at once.
asio::awaitable<void> takeSample(ProbeState& probe) {
  auto connected = co_await connectOnce(Link::Trace, true, probe, kConnectLimit);
  if (connected) connected->socket.close();
}

// The check's work after its handshake slot: its connect when that comes within the deadline,
// then the check itself with what is left of its time.
asio::awaitable<bool> connectAndRun(const ProbeCheck& check, std::string target, ProbeState& probe,
                                    std::optional<net::Connection> connection, net::HeldSlot slot,
                                    Clock::time_point deadline) {
  if (!connection) {
    connection = co_await open(check, probe, std::min(check.limits.connect, deadline - Clock::now()));
    if (!connection) co_return false;
  }
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return false;
  // Named, not braced in the call: g++ 12 destroys a braced argument of a coroutine twice.
  CheckCall call{std::move(*connection), std::move(target), std::move(slot), std::min(check.limits.exchange, left),
                 probe};
  co_return co_await check.run(std::move(call));
}

// One attempt of `check`: whether it succeeded. Every check runs the same way: its connect (first
// or within its deadline), its handshake slot, and one deadline from the moment its handshake may
// begin, which ends the check wherever it stands.
asio::awaitable<bool> attempt(const ProbeCheck& check, std::string target, ProbeState& probe) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<net::Connection> connection;
  if (!check.limits.connectWithinDeadline) {
    connection = co_await open(check, probe, check.limits.connect);
    if (!connection) co_return false;
  }
  net::HeldSlot slot;
  if (check.takesHandshakeSlot) slot = co_await handshakeSlot(probe.candidate.Tls, probe.share.slots);
  const auto deadline = Clock::now() + check.limits.deadline;
  net::Timer expiry(co_await asio::this_coro::executor, deadline);
  // Whichever ends first decides; the other is cancelled.
  auto work = connectAndRun(check, std::move(target), probe, std::move(connection), std::move(slot), deadline);
  auto expired = expiry.async_wait();
  const auto first = co_await (std::move(work) || std::move(expired));
  co_return first.index() == 0 && std::get<0>(first);
}

model::IpInfo addressOnly(std::string ip, std::int64_t port, bool tls) {
  model::IpInfo candidate;
  candidate.IP = std::move(ip);
  candidate.Port = port;
  candidate.Tls = tls;
  return candidate;
}

}  // namespace

asio::awaitable<ProbeOutcome> probeOutcome(model::IpInfo candidate, const ProbeContext& context,
                                           SlotPool* handshakeSlots) {
  HandshakeShare share{{}, handshakeSlots};
  ProbeState probe{candidate, context, share, {}};
  probe.result.Ip = candidate.IP;
  probe.result.Port = candidate.Port;
  probe.result.TLS = candidate.Tls;
  for (const ProbeCheck& check : kProbeChecks) {
    bool succeeded = false;
    probe.failure = {};
    for (int i = 0; i < check.attempts && !succeeded; ++i)
      succeeded = co_await attempt(check, check.target(context.targets), probe);
    if (!succeeded && check.failureDrops(context.rules)) {
      probe.outcome.reason = probe.failure.empty() ? check.dropReason : probe.failure;
      co_return std::move(probe.outcome);
    }
    // The samples are spread over the probe: one after each check, the rest after the last.
    if (samplesLeft(probe)) co_await takeSample(probe);
  }
  net::Timer gap(co_await asio::this_coro::executor);
  while (samplesLeft(probe)) {
    gap.expires_after(kSampleGap);
    co_await gap.async_wait();
    co_await takeSample(probe);
  }
  const ConnectSamples& samples = probe.outcome.steps.samples;
  if (lostTooMany(samples, context.rules.maxLoss)) {
    probe.outcome.reason = drop::kLoss;
    co_return std::move(probe.outcome);
  }
  // The trace's own connect is among the samples, so one opened.
  probe.result.TcpDuration = medianOpened(samples).value_or(probe.result.TcpDuration);
  probe.outcome.result = std::move(probe.result);
  co_return std::move(probe.outcome);
}

std::optional<std::int64_t> medianOpened(const ConnectSamples& samples) {
  std::vector<std::int64_t> opened;
  for (const auto& s : samples)
    if (s) opened.push_back(*s);
  if (opened.empty()) return std::nullopt;
  const auto middle = opened.begin() + static_cast<std::ptrdiff_t>((opened.size() - 1) / 2);
  std::nth_element(opened.begin(), middle, opened.end());
  return *middle;
}

bool lostTooMany(const ConnectSamples& samples, std::int64_t maxLoss) {
  const auto lost = static_cast<std::int64_t>(std::count(samples.begin(), samples.end(), std::nullopt));
  return lost * 100 > maxLoss * static_cast<std::int64_t>(samples.size());
}

asio::awaitable<std::optional<model::Result>> probeAddress(model::IpInfo candidate, const ProbeContext& context,
                                                           SlotPool* handshakeSlots) {
  auto outcome = co_await probeOutcome(std::move(candidate), context, handshakeSlots);
  co_return std::move(outcome.result);
}

asio::awaitable<std::int64_t> CheckSourcePort(std::string ip, std::int64_t port, bool tls, std::string portcheckHost,
                                              Dialer dialer, HandshakeShare& share) {
  const model::IpInfo candidate = addressOnly(std::move(ip), port, tls);
  ProbeContext context;
  context.dialer = std::move(dialer);
  ProbeState probe{candidate, context, share, {}};
  co_await attempt(checkOf(Link::SourcePortCheck), std::move(portcheckHost), probe);
  co_return probe.result.SourcePort;
}

asio::awaitable<bool> testWebSocketConnection(std::string ip, std::int64_t port, bool tls, std::string target,
                                              Dialer dialer, HandshakeShare& share) {
  const model::IpInfo candidate = addressOnly(std::move(ip), port, tls);
  ProbeContext context;
  context.dialer = std::move(dialer);
  ProbeState probe{candidate, context, share, {}};
  co_return co_await attempt(checkOf(Link::WebSocketCheck), std::move(target), probe);
}

}  // namespace quarlo::engine
