#include "menu/dns_step.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "menu/gost_step.hpp"
#include "model/messages.hpp"
#include "net/hostport.hpp"
#include "net/tsig.hpp"

namespace quarlo::menu {

namespace {

namespace dns = net::dns;

// One family's records as the server would hold them: what the comparison looks at.
using RecordValues = std::set<std::pair<std::string, std::uint32_t>>;

struct Family {
  std::uint16_t type;
  std::string_view label;
  const std::vector<std::string>* addresses;
};

std::string rdataOf(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return {};
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string serverText(const dns::Server& server) { return net::joinHostPort(server.host, server.port); }

// "A 198.19.1.1 198.19.1.2, AAAA 2001:2::1 (TTL 60)"
std::string recordsText(const std::vector<Family>& families, std::int64_t ttl) {
  std::string text;
  for (const auto& f : families) {
    if (!text.empty()) text += ", ";
    text += f.label;
    for (const auto& ip : *f.addresses) text += " " + ip;
  }
  return text + " (TTL " + std::to_string(ttl) + ")";
}

std::string rcodeText(std::uint16_t rcode) {
  if (rcode > 0 && rcode < std::size(msg::kDnsRcodes)) return std::string(msg::kDnsRcodes[rcode]);
  return std::string(msg::kDnsRcodeOther) + std::to_string(rcode);
}

}  // namespace

DnsChoice dnsChoice(const std::vector<model::Result>& results, std::int64_t port, bool speedMeasured,
                    std::int64_t top) {
  DnsChoice choice;
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(top, 0));
  for (const auto& r : results) {
    if (r.Port != port) continue;
    choice.onPort = true;
    if (speedMeasured && r.DownloadSpeed < kGostMinSpeed) continue;
    auto& family = r.Ip.find(':') == std::string::npos ? choice.v4 : choice.v6;
    // The same address may have been tested twice (listed twice, or under two data centres).
    if (family.size() < limit && std::find(family.begin(), family.end(), r.Ip) == family.end()) family.push_back(r.Ip);
  }
  return choice;
}

std::string dnsFailureLine(const dns::Failure& f, const dns::Server& server) {
  std::string cause;
  switch (f.kind) {
    case dns::FailureKind::Unreachable:
      cause = std::string(msg::kDnsUnreachable) + serverText(server) + ": " + f.detail;
      break;
    case dns::FailureKind::Timeout:
      cause = std::string(msg::kDnsTimeoutBefore) + serverText(server) + std::string(msg::kDnsTimeoutAfter);
      break;
    case dns::FailureKind::BadReply: cause = std::string(msg::kDnsBadReply) + f.detail; break;
    case dns::FailureKind::Unsigned: cause = std::string(msg::kDnsUnsigned) + std::to_string(f.rcode); break;
    case dns::FailureKind::Unverified: cause = std::string(msg::kDnsUnverified) + f.detail; break;
    case dns::FailureKind::Rcode:
      if (f.tsigError == dns::kTsigBadSig) cause = msg::kDnsBadSig;
      else if (f.tsigError == dns::kTsigBadKey) cause = msg::kDnsBadKey;
      else if (f.tsigError == dns::kTsigBadTime)
        cause = std::string(msg::kDnsBadTimeBefore) + std::to_string(f.clockDifference) +
                std::string(msg::kDnsBadTimeAfter);
      else if (f.tsigError != 0) cause = std::string(msg::kDnsTsigError) + std::to_string(f.tsigError);
      else cause = rcodeText(f.rcode);
      break;
  }
  return std::string(msg::kDnsFailed) + cause;
}

boost::asio::awaitable<void> publishToDns(const std::vector<model::Result>& results, const model::Options& o,
                                          net::Console& console) {
  const std::int64_t port = model::dnsRecordPort(o);
  DnsChoice choice = dnsChoice(results, port, o.speedtest > 0, o.dnsTop);
  if (choice.v4.empty() && choice.v6.empty()) {
    if (!choice.onPort)
      console.line(std::string(msg::kDnsNoneOnPortBefore) + std::to_string(port) +
                   std::string(msg::kDnsNoneOnPortAfter));
    else
      console.line(std::string(msg::kDnsNoneFastBefore) + std::to_string(port) + std::string(msg::kDnsNoneFastAfter));
    co_return;
  }

  auto keyFile = dns::readTsigKeyFile(o.dnsKey);
  if (!keyFile) {
    // The text names the path and the line, never the secret.
    const auto before = keyFile.error().readable ? msg::kDnsKeyMalformed : msg::kDnsKeyUnreadable;
    console.peerLine(std::string(msg::kDnsFailed) + std::string(before) +
                         (keyFile.error().readable ? o.dnsKey + ": " : std::string()),
                     keyFile.error().text);
    co_return;
  }
  if (keyFile->openToOthers()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", keyFile->mode & 07777u);
    console.peerLine(msg::kDnsKeyOpenBefore, o.dnsKey + std::string(msg::kDnsKeyOpenMiddle) + mode +
                                                 std::string(msg::kDnsKeyOpenAfter) + o.dnsKey);
  }
  const dns::TsigKey& key = keyFile->key;
  auto server = dns::parseServer(o.dns);
  if (!server) co_return;  // refused with status 2 when the options were read
  const std::string name = o.dnsName;

  std::string zone = o.dnsZone;
  if (zone.empty()) {
    auto found = co_await dns::findZone(*server, name, key);
    if (!found) {
      console.peerLine("", dnsFailureLine(found.error(), *server));
      co_return;
    }
    zone = std::move(*found);
  }

  const auto ttl = static_cast<std::uint32_t>(o.dnsTtl);
  std::vector<Family> chosen;
  if (!choice.v4.empty()) chosen.push_back({dns::kTypeA, "A", &choice.v4});
  if (!choice.v6.empty()) chosen.push_back({dns::kTypeAAAA, "AAAA", &choice.v6});
  std::vector<dns::RecordSet> changed;
  for (const auto& family : chosen) {
    auto current = co_await dns::queryRecords(*server, name, family.type, key);
    if (!current) {
      console.peerLine("", dnsFailureLine(current.error(), *server));
      co_return;
    }
    RecordValues held, wanted;
    for (const auto& r : *current) held.insert({r.rdata, r.ttl});
    dns::RecordSet set{family.type, ttl, {}};
    for (const auto& ip : *family.addresses) {
      set.rdata.push_back(rdataOf(ip));
      wanted.insert({set.rdata.back(), ttl});
    }
    if (held != wanted) changed.push_back(std::move(set));
  }
  const std::string shown = name + " " + recordsText(chosen, o.dnsTtl);
  if (changed.empty()) {
    console.peerLine(msg::kDnsUnchanged, shown);
    co_return;
  }
  auto done = co_await dns::replaceRecords(*server, zone, name, std::move(changed), key);
  if (!done) {
    console.peerLine("", dnsFailureLine(done.error(), *server));
    co_return;
  }
  console.peerLine(msg::kDnsPublished, shown);
}

}  // namespace quarlo::menu
