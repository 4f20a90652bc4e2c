// SRV discovery: the host's resolver first, then DNS over HTTPS.
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <build_settings.hpp>

#include <algorithm>

#include "func/srv_lookup.hpp"
#include "model/messages.hpp"
#include "net/dns.hpp"
#include "net/http.hpp"
#include "net/stub_resolver.hpp"

namespace quarlo::func {

namespace asio = boost::asio;
namespace dns = net::dns;

std::vector<SrvEntry> orderRfc2782(std::vector<SrvEntry> entries, std::mt19937_64& rng) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SrvEntry& a, const SrvEntry& b) { return a.Priority < b.Priority; });
  std::vector<SrvEntry> ordered;
  ordered.reserve(entries.size());
  for (auto first = entries.begin(); first != entries.end();) {
    auto last = std::find_if(first, entries.end(), [&](const SrvEntry& e) { return e.Priority != first->Priority; });
    std::vector<SrvEntry> group(first, last);
    std::stable_partition(group.begin(), group.end(), [](const SrvEntry& e) { return e.Weight == 0; });
    while (!group.empty()) {
      std::uint64_t sum = 0;
      for (const auto& e : group) sum += e.Weight;
      const std::uint64_t pick = std::uniform_int_distribution<std::uint64_t>(0, sum)(rng);
      std::uint64_t running = 0;
      auto chosen = group.begin();
      for (; chosen != group.end(); ++chosen) {
        running += chosen->Weight;
        if (running >= pick) break;
      }
      ordered.push_back(std::move(*chosen));
      group.erase(chosen);
    }
    first = last;
  }
  return ordered;
}

bool isHostName(std::string_view name) {
  if (name == ".") return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t labelLength = 0;
  char previous = '.';
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if (letter || digit || c == '-') {
      if (c == '-' && previous == '.') return false;
      if (++labelLength > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  return previous != '-';
}

Expected<std::vector<SrvEntry>> srvFromSystemReply(std::string_view wire) {
  auto message = dns::decodeMessage(wire);
  if (!message) return message.failure();
  if (message->rcode() != 0) return fail("dns: reply code " + std::to_string(message->rcode()));
  std::vector<SrvEntry> entries;
  for (const auto& answer : message->answers) {
    if (answer.type != dns::kTypeSRV || answer.cls != dns::kClassIN) continue;
    // One bad target spoils the whole reply: a resolver that sends it is not to be trusted.
    if (!isHostName(answer.srv.target)) return fail("dns: SRV target is not a host name");
    entries.push_back({answer.srv.target, answer.srv.port, answer.srv.priority, answer.srv.weight});
  }
  if (entries.empty()) return fail("dns: no SRV record in the reply");
  return entries;
}

namespace {

#ifdef QUARLO_STATIC
// The static build asks the name servers itself, as it does for host names.
Expected<std::string> systemSrvReply(const std::string& name) {
  auto reply = net::stub::query(net::stub::systemConfig(), name, dns::kTypeSRV);
  if (!reply) return fail("dns: lookup of " + name + " failed");
  return reply;
}
#else
Expected<std::string> systemSrvReply(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return fail("dns: the resolver configuration could not be read");
  std::vector<unsigned char> answer(kDnsMessageCap);
  const int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  res_nclose(&state);
  if (n < 0) return fail("dns: lookup of " + name + " failed");
  if (static_cast<std::size_t>(n) > answer.size()) return fail("dns: reply larger than a DNS message");
  return std::string(reinterpret_cast<const char*>(answer.data()), static_cast<std::size_t>(n));
}
#endif

}  // namespace

Expected<std::vector<SrvEntry>> systemSrvLookup(const std::string& name) {
  auto reply = systemSrvReply(name);
  if (!reply) return reply.failure();
  auto result = srvFromSystemReply(*reply);
  if (!result) return result;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return orderRfc2782(std::move(*result), rng);
}

asio::awaitable<std::vector<SrvEntry>> srvInfoWith(std::function<Expected<std::vector<SrvEntry>>()> lookup,
                                                   std::chrono::steady_clock::duration pause, net::Console& console) {
  auto executor = co_await asio::this_coro::executor;
  // The system resolver blocks; it gets a thread of its own so the event loop never stalls on it.
  Expected<std::vector<SrvEntry>> result;
  {
    asio::thread_pool worker(1);
    result = co_await asio::co_spawn(
        worker, [&lookup]() -> asio::awaitable<Expected<std::vector<SrvEntry>>> { co_return lookup(); },
        asio::use_awaitable);
  }
  if (result) co_return std::move(*result);
  console.line(msg::kSrvFailed);
  net::Timer timer(executor, pause);
  co_await timer.async_wait();
  co_return std::vector<SrvEntry>{};
}

asio::awaitable<std::vector<SrvEntry>> SrvInfo(net::Console& console) {
  std::string name = srvQueryName();
  name.pop_back();  // the resolver wants it without the final dot
  std::function<Expected<std::vector<SrvEntry>>()> lookup = [name] { return systemSrvLookup(name); };
  co_return co_await srvInfoWith(std::move(lookup), kSrvFailurePause, console);
}

Expected<std::string> dohQuery(std::uint16_t id) {
  return dns::encodeQuery(id, srvQueryName(), dns::kTypeSRV, dns::kClassIN);
}

asio::awaitable<std::vector<SrvEntry>> srvInfoDoHAt(std::string resolver, std::uint16_t port,
                                                    std::chrono::steady_clock::duration limit, net::Console& console) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(1 + std::uniform_int_distribution<int>(0, 65534)(rng));
  auto query = dohQuery(id);
  if (!query) {
    console.line(msg::kDohPackFailed);
    co_return std::vector<SrvEntry>{};
  }
  net::HttpRequest request;
  request.method = "POST";
  request.url = "https://" + resolver + (port == 443 ? "" : ":" + std::to_string(port)) + "/dns-query";
  request.headers = {{"Accept", "application/dns-message"}, {"Content-Type", "application/dns-message"}};
  request.body = std::move(*query);
  net::ExchangeLimits limits;
  limits.timeout = limit;
  limits.bodyCap = kDnsMessageCap;
  net::HttpResult response = co_await net::httpExchange(std::move(request), limits);
  if (!response && response.error().stage == net::HttpStage::Request) {
    console.line(msg::kDohSendFailed);
    co_return std::vector<SrvEntry>{};
  }
  if (!response && response.error().stage == net::HttpStage::Exchange) co_return std::vector<SrvEntry>{};
  // A body that broke off is still parsed for what arrived; the status is not looked at.
  const std::string& body = response ? response->body : response.error().partial.body;
  auto message = dns::decodeMessage(body);
  if (!message) {
    console.line(msg::kDohUnpackFailed);
    co_return std::vector<SrvEntry>{};
  }
  std::vector<SrvEntry> entries;
  for (const auto& answer : message->answers) {
    if (answer.type != dns::kTypeSRV) continue;
    // As with the system resolver: a target that is not a host name spoils the whole reply, for
    // it would become the API server's address. The reply did parse, so it is one that yields no
    // usable entry, quietly, like one without SRV answers.
    if (!isHostName(answer.srv.target)) co_return std::vector<SrvEntry>{};
    entries.push_back({answer.srv.target, answer.srv.port, answer.srv.priority, answer.srv.weight});
  }
  co_return entries;
}

asio::awaitable<std::vector<SrvEntry>> SrvInfoDoH(net::Console& console) {
  std::string resolver(settings::kDohResolver);
  co_return co_await srvInfoDoHAt(std::move(resolver), 443, kDohTimeout, console);
}

asio::awaitable<std::vector<Srv>> srvResultWith(SrvLookup system, SrvLookup doh, net::Console& console) {
  std::vector<SrvEntry> entries = co_await system();
  if (entries.empty()) {
    console.line(msg::kTryingDoh);
    entries = co_await doh();
    if (entries.empty()) {
      console.line(msg::kNoResolution);
      co_return std::vector<Srv>{};
    }
  }
  std::vector<Srv> list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(srvFromEntry(entry));
  co_return list;
}

asio::awaitable<std::vector<Srv>> SrvResult(net::Console& console) {
  SrvLookup system = [&console] { return SrvInfo(console); };
  SrvLookup doh = [&console] { return SrvInfoDoH(console); };
  co_return co_await srvResultWith(std::move(system), std::move(doh), console);
}

}  // namespace quarlo::func
