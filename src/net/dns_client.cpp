#include "net/dns_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <random>

#include "net/http.hpp"
#include "net/number.hpp"

namespace quarlo::net::dns {

namespace {

namespace beast = boost::beast;

Unexpected<Failure> failure(FailureKind kind, std::string detail = {}, std::uint16_t rcode = 0,
                            std::uint16_t tsigError = 0) {
  return {Failure{kind, rcode, tsigError, 0, std::move(detail)}};
}

std::uint16_t randomId() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 0xFFFF)(generator));
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t read48(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}

bool sameQuestion(const Question& a, const Question& b) {
  return canonicalName(a.name) == canonicalName(b.name) && a.type == b.type && a.cls == b.cls;
}

// Sends one length-prefixed message and reads one reply, all before `deadline`.
asio::awaitable<Outcome<std::string>> tcpExchange(const Server& server, const std::string& message,
                                                  Clock::time_point deadline) {
  auto connection = co_await connectTcp(server.host, server.port, kExchangeLimit);
  if (!connection) {
    if (Clock::now() >= deadline) co_return failure(FailureKind::Timeout);
    co_return failure(FailureKind::Unreachable, connection.error().text);
  }
  beast::tcp_stream stream(std::move(connection->socket));
  stream.expires_at(deadline);
  const std::array<unsigned char, 2> length{static_cast<unsigned char>(message.size() >> 8),
                                            static_cast<unsigned char>(message.size() & 0xFF)};
  const std::array<asio::const_buffer, 2> request{asio::buffer(length), asio::buffer(message)};
  const auto broken = [](const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return failure(FailureKind::Timeout);
    return failure(FailureKind::BadReply, "the connection broke: " + ec.message());
  };
  if (auto [ec, n] = co_await asio::async_write(stream, request, kTuple); ec) co_return broken(ec);
  std::array<unsigned char, 2> replyLength{};
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(replyLength), kTuple); ec) co_return broken(ec);
  std::string reply(static_cast<std::size_t>(replyLength[0]) << 8 | replyLength[1], '\0');
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(reply), kTuple); ec) co_return broken(ec);
  co_return reply;
}

// Judges the reply's signature. The unsigned BADSIG and BADKEY replies are the server's word
// that it rejected our key; they cannot be checked and change nothing, so they are reported.
Outcome<void> checkSignature(std::string_view wire, const Message& reply, const TsigKey& key, const SentRequest& sent,
                             std::int64_t now) {
  auto tsig = findTsig(reply);
  if (!tsig) return failure(FailureKind::BadReply, tsig.error());
  if (*tsig == nullptr) return failure(FailureKind::Unsigned, {}, reply.rcode());
  const TsigData& t = (*tsig)->tsig;
  if ((t.error == kTsigBadSig || t.error == kTsigBadKey) && t.mac.empty())
    return failure(FailureKind::Rcode, {}, reply.rcode(), t.error);
  if (auto verified = verifyTsig(wire, **tsig, key, sent.mac); !verified)
    return failure(FailureKind::Unverified, verified.error(), reply.rcode());
  if (t.error == kTsigBadTime) {
    // The server puts its own time in the other data; without it, its time signed stands in.
    const auto serverTime = static_cast<std::int64_t>(t.other.size() == 6 ? read48(t.other) : t.timeSigned);
    return Unexpected<Failure>{{FailureKind::Rcode, reply.rcode(), t.error, serverTime - sent.timeSigned, {}}};
  }
  const std::int64_t skew = static_cast<std::int64_t>(t.timeSigned) - now;
  if (skew > t.fudge || -skew > t.fudge)
    return failure(FailureKind::Unverified, "the reply was signed " + std::to_string(skew) + " s from our clock");
  if (t.error != 0) return failure(FailureKind::Rcode, {}, reply.rcode(), t.error);
  return {};
}

}  // namespace

Expected<Server> parseServer(std::string_view text) {
  Server server;
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ] after the IPv6 address");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("expected :PORT after ]");
      port = rest.substr(1);
      if (port.empty()) return fail("empty port");
    }
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("not an IPv6 address in [ ]");
  } else if (text.find(':') != text.rfind(':')) {
    // Several colons: a bare IPv6 address, which has no room for a port.
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return fail("not an IPv6 address (write an address with a port as [ADDR]:PORT)");
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return fail("empty port");
  }
  if (host.empty()) return fail("no host");
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (ec && !isUpdatableName(host)) return fail("not a host name or an address");
  server.host = std::string(host);
  if (!port.empty()) {
    const auto n = parseInt64(port);
    if (!n || *n < 1 || *n > 65535) return fail("the port must be a number from 1 to 65535");
    server.port = static_cast<std::uint16_t>(*n);
  }
  return server;
}

Outcome<Message> readReply(std::string_view wire, const SentRequest& sent, const TsigKey& key, std::int64_t now) {
  auto reply = decodeMessage(wire);
  if (!reply) return failure(FailureKind::BadReply, reply.error());
  if (reply->id != sent.id || (reply->flags & 0x8000) == 0 || (reply->flags & 0x7800) != (sent.opcode & 0x7800))
    return failure(FailureKind::BadReply, "the reply does not answer the request");
  if (!reply->questions.empty() && (reply->questions.size() != 1 || !sameQuestion(reply->questions[0], sent.asked)))
    return failure(FailureKind::BadReply, "the reply is about another name");
  if (auto signature = checkSignature(wire, *reply, key, sent, now); !signature) return signature.failure();
  if (reply->rcode() != kRcodeNoError && reply->rcode() != kRcodeNameError)
    return failure(FailureKind::Rcode, {}, reply->rcode());
  return std::move(*reply);
}

asio::awaitable<Outcome<Message>> signedExchange(Server server, std::string request, Question asked, TsigKey key) {
  const auto deadline = Clock::now() + kExchangeLimit;
  if (request.size() < 12) co_return failure(FailureKind::BadReply, "the request has no header");
  SentRequest sent;
  sent.id = randomId();
  sent.opcode = static_cast<std::uint16_t>(static_cast<std::uint8_t>(request[2]) << 8) & 0x7800;
  sent.asked = std::move(asked);
  sent.timeSigned = unixNow();
  request[0] = static_cast<char>(sent.id >> 8);
  request[1] = static_cast<char>(sent.id & 0xFF);
  auto signedRequest = signMessage(request, key, static_cast<std::uint64_t>(sent.timeSigned));
  if (!signedRequest) co_return failure(FailureKind::BadReply, signedRequest.error());
  sent.mac = signedRequest->mac;

  auto wire = co_await tcpExchange(server, signedRequest->wire, deadline);
  if (!wire) co_return wire.failure();
  co_return readReply(*wire, sent, key, unixNow());
}

asio::awaitable<Outcome<std::string>> findZone(Server server, std::string name, TsigKey key) {
  auto query = encodeQuery(0, name, kTypeSOA, kClassIN, false);
  if (!query) co_return failure(FailureKind::BadReply, query.error());
  Question asked{name, kTypeSOA, kClassIN};
  auto reply = co_await signedExchange(std::move(server), std::move(*query), std::move(asked), std::move(key));
  if (!reply) co_return reply.failure();
  // The apex's SOA comes as the answer, a name below it gets it in the authority section.
  std::string zone;
  for (const auto* section : {&reply->answers, &reply->authorities})
    for (const auto& r : *section)
      if (r.type == kTypeSOA && r.cls == kClassIN && inZone(name, r.name) && r.name.size() > zone.size())
        zone = canonicalName(r.name);
  if (zone.empty()) co_return failure(FailureKind::BadReply, "the reply names no zone that holds " + name);
  co_return zone;
}

asio::awaitable<Outcome<std::vector<Record>>> queryRecords(Server server, std::string name, std::uint16_t type,
                                                           TsigKey key) {
  auto query = encodeQuery(0, name, type, kClassIN, false);
  if (!query) co_return failure(FailureKind::BadReply, query.error());
  Question asked{name, type, kClassIN};
  auto reply = co_await signedExchange(std::move(server), std::move(*query), std::move(asked), std::move(key));
  if (!reply) co_return reply.failure();
  std::vector<Record> found;
  const std::string owner = canonicalName(name);
  for (auto& r : reply->answers)
    if (r.type == type && r.cls == kClassIN && canonicalName(r.name) == owner) found.push_back(std::move(r));
  co_return found;
}

asio::awaitable<Outcome<void>> replaceRecords(Server server, std::string zone, std::string name,
                                              std::vector<RecordSet> sets, TsigKey key) {
  auto update = encodeUpdate(0, zone, name, sets);
  if (!update) co_return failure(FailureKind::BadReply, update.error());
  Question asked{zone, kTypeSOA, kClassIN};
  auto reply = co_await signedExchange(std::move(server), std::move(*update), std::move(asked), std::move(key));
  if (!reply) co_return reply.failure();
  if (reply->rcode() != kRcodeNoError) co_return failure(FailureKind::Rcode, {}, reply->rcode());
  co_return Outcome<void>{};
}

}  // namespace quarlo::net::dns
