// quarlo-lab-dns: the lab's name service. A DNS stub on UDP and TCP port 53 for the client's
// system resolver, and a DNS-over-HTTPS server (RFC 8484, POST and GET) on the resolver's
// address, each with its own switchable failure mode.
//
//   quarlo-lab-dns CONFIG.json [--ready FILE]
//
// {"stub": {"addresses": ["198.19.0.53"], "port": 53, "mode": "ok", "other_mode": "ok"},
//  "doh": {"address": "1.1.1.1", "port": 443, "cert": "...", "key": "...", "mode": "ok"},
//  "records": [{"name": "...", "type": "SRV", "priority": 1, "weight": 10, "port": 443, "target": "..."},
//              {"name": "...", "type": "A", "address": "198.19.0.11"}],
//  "doh_records": [...]}          (optional; the DoH server answers from "records" without it)
//
// "mode" applies to SRV queries, "other_mode" to the rest (host names); the DoH server's mode to
// SRV queries. Stub modes: ok, servfail, nxdomain, refused, empty, garbage, silent, truncate (UDP replies
// are cut so the resolver must ask again over TCP). DoH modes: the same, plus "off" (nothing
// listens), "http500" (a good answer with status 500) and "notdns" (status 200, a body that
// is no DNS message).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include <array>
#include <cstdio>
#include <iostream>

#include "common/common.hpp"
#include "common/serve.hpp"
#include "dns/zone.hpp"

namespace lab = quarlo::lab;
namespace dns = quarlo::lab::dns;
using namespace quarlo::lab;
using udp = asio::ip::udp;

namespace {

constexpr std::size_t kUdpLimit = 512;  // no EDNS: larger answers go over TCP

dns::Zone loadZone(const bj::array& records) {
  dns::Zone zone;
  for (const auto& v : records) {
    if (!v.is_object()) die("dns: every record must be an object");
    const auto& r = v.get_object();
    const std::string name = text(r, "name"), type = text(r, "type");
    std::string error;
    bool ok = false;
    if (type == "A" || type == "AAAA") {
      ok = zone.addAddress(name, text(r, "address"), error);
    } else if (type == "SRV") {
      ok = zone.addSrv(name, static_cast<std::uint16_t>(integer(r, "priority")),
                       static_cast<std::uint16_t>(integer(r, "weight")), static_cast<std::uint16_t>(integer(r, "port")),
                       text(r, "target"), error);
    } else if (type == "CNAME") {
      ok = zone.addCname(name, text(r, "target"), error);
    } else {
      error = "unknown record type '" + type + "'";
    }
    if (!ok) die("dns: " + error);
  }
  return zone;
}

const char* rcodeName(const std::vector<std::uint8_t>& reply) {
  static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  if (reply.size() < 4) return "GARBAGE";
  const unsigned rcode = reply[3] & 0x0F;
  return rcode < 6 ? names[rcode] : "OTHER";
}

void logQuery(const char* via, const std::string& peer, const std::uint8_t* data, std::size_t size,
              const std::optional<std::vector<std::uint8_t>>& reply) {
  auto q = dns::parseQuery(data, size);
  const unsigned answers = reply && reply->size() >= 8 ? ((*reply)[6] << 8 | (*reply)[7]) : 0;
  std::printf("%s %s type %u %s: %s, %u answers%s\n", via, peer.c_str(), q ? q->type : 0, q ? q->name.c_str() : "?",
              reply ? rcodeName(*reply) : "no reply", answers,
              reply && reply->size() >= 4 && ((*reply)[2] & 0x02) ? " (truncated)" : "");
  std::fflush(stdout);
}

asio::awaitable<void> udpLoop(udp::socket socket, const dns::Zone& zone, dns::Modes modes) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), peer, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto reply = zone.answer(buf.data(), n, modes, kUdpLimit);
    logQuery("udp", peer.address().to_string(), buf.data(), n, reply);
    if (reply) co_await socket.async_send_to(asio::buffer(*reply), peer, kTuple);
  }
}

asio::awaitable<void> tcpConnection(tcp::socket socket, const dns::Zone& zone, dns::Modes modes) {
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code ignored;
  const std::string peer = stream.socket().remote_endpoint(ignored).address().to_string();
  stream.expires_after(std::chrono::seconds(10));
  for (int i = 0; i < 32; ++i) {  // a resolver sends a few queries per connection at most
    std::uint8_t len[2];
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len), kTuple); ec) co_return;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(msg), kTuple); ec) co_return;
    auto reply = zone.answer(msg.data(), msg.size(), modes, 65535);
    logQuery("tcp", peer, msg.data(), msg.size(), reply);
    if (!reply) continue;
    const std::uint8_t prefix[2] = {static_cast<std::uint8_t>(reply->size() >> 8),
                                    static_cast<std::uint8_t>(reply->size())};
    const std::array<asio::const_buffer, 2> framed{asio::buffer(prefix), asio::buffer(*reply)};
    if (auto [ec, n] = co_await asio::async_write(stream, framed, kTuple); ec) co_return;
  }
}

asio::awaitable<void> tcpLoop(tcp::acceptor acceptor, const dns::Zone& zone, dns::Modes modes) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), tcpConnection(std::move(socket), zone, modes), asio::detached);
  }
}

struct DohSettings {
  dns::Modes zoneModes;
  bool http500 = false;
  bool notDns = false;
};

// RFC 8484 GET carries the query base64url-encoded without padding in "dns=".
std::optional<std::string> dnsParameter(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 4) == "dns=") {
      std::string b64(pair.substr(4));
      for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (b64.size() % 4) b64 += '=';
      std::string out(beast::detail::base64::decoded_size(b64.size()), '\0');
      auto [written, read] = beast::detail::base64::decode(out.data(), b64.data(), b64.size());
      if (read != b64.size()) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

asio::awaitable<void> dohConnection(tcp::socket socket, ssl::context& tls, const dns::Zone& zone,
                                    DohSettings settings) {
  boost::system::error_code ignored;
  const std::string peer = socket.remote_endpoint(ignored).address().to_string();
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(20));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple); ec) co_return;
  beast::flat_buffer buffer;
  for (int i = 0; i < 16; ++i) {
    auto req = co_await readRequest(stream, buffer, 64 * 1024);
    if (!req) break;
    const std::string target(req->target());
    std::optional<std::string> message;
    if (req->method() == http::verb::post && target.rfind("/dns-query", 0) == 0) message = req->body();
    else if (req->method() == http::verb::get && target.rfind("/dns-query", 0) == 0) message = dnsParameter(target);
    if (!message) {
      if (!co_await writeReply(stream, 400, "text/plain", "bad request\n", false)) break;
      break;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(message->data());
    auto reply = zone.answer(data, message->size(), settings.zoneModes, 65535);
    logQuery("doh", peer, data, message->size(), reply);
    bool ok;
    if (settings.notDns)
      ok = co_await writeReply(stream, 200, "text/html", "<html><body>resolver maintenance</body></html>\n",
                               req->keep_alive());
    else if (!reply) ok = co_await writeReply(stream, 504, "text/plain", "upstream timeout\n", req->keep_alive());
    else
      ok = co_await writeReply(stream, settings.http500 ? 500 : 200, "application/dns-message",
                               std::string(reply->begin(), reply->end()), req->keep_alive());
    if (!ok || !req->keep_alive()) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> dohLoop(tcp::acceptor acceptor, ssl::context& tls, const dns::Zone& zone, DohSettings settings) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), dohConnection(std::move(socket), tls, zone, settings), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const DaemonArgs args = parseDaemonArgs(argc, argv, "quarlo-lab-dns");
  const std::string& configPath = args.config;
  const std::string& readyPath = args.ready;
  const bj::value config = loadJson(configPath);
  if (!config.is_object()) die(configPath + ": must hold an object");
  const auto& root = config.get_object();

  const dns::Zone zone = loadZone(list(root, "records"));
  const dns::Zone dohZone = root.contains("doh_records") ? loadZone(list(root, "doh_records")) : zone;

  asio::io_context io;
  const auto& stub = object(root, "stub");
  dns::Modes stubModes;
  for (auto [key, target] : {std::pair{"mode", &stubModes.srv}, std::pair{"other_mode", &stubModes.other}}) {
    const std::string modeText = text(stub, key, "ok");
    const auto mode = dns::parseMode(modeText);
    if (!mode) die("dns: unknown stub mode '" + modeText + "'");
    *target = *mode;
  }
  const auto stubPort = static_cast<unsigned short>(integer(stub, "port", 53));
  for (const auto& a : list(stub, "addresses")) {
    if (!a.is_string()) die("dns: stub addresses must be strings");
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(a.get_string()), ec);
    if (ec) die("dns: bad stub address " + std::string(a.get_string()));
    // Bound to its own address: a wildcard UDP socket would answer from another one, and the
    // resolver drops replies from an address it did not ask.
    udp::socket u(io);
    u.open(address.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) u.bind(udp::endpoint(address, stubPort), ec);
    if (ec)
      die("dns: cannot bind UDP " + address.to_string() + " port " + std::to_string(stubPort) + ": " + ec.message());
    asio::co_spawn(io, udpLoop(std::move(u), zone, stubModes), asio::detached);
    std::string error;
    auto acceptor = listenOn(io, tcp::endpoint(address, stubPort), error, 256);
    if (!acceptor) die("dns: " + error);
    asio::co_spawn(io, tcpLoop(std::move(*acceptor), zone, stubModes), asio::detached);
  }

  std::shared_ptr<ssl::context> dohTls;
  const auto& doh = object(root, "doh");
  const std::string dohModeText = text(doh, "mode", "ok");
  if (!doh.empty() && dohModeText != "off") {
    DohSettings settings;
    if (dohModeText == "http500") settings.http500 = true;
    else if (dohModeText == "notdns") settings.notDns = true;
    else if (auto m = dns::parseMode(dohModeText)) settings.zoneModes.srv = *m;
    else die("dns: unknown DoH mode '" + dohModeText + "'");
    dohTls = serverContext(text(doh, "cert"), text(doh, "key"));
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text(doh, "address"), ec);
    if (ec) die("dns: bad DoH address");
    std::string error;
    auto acceptor =
        listenOn(io, tcp::endpoint(address, static_cast<unsigned short>(integer(doh, "port", 443))), error, 256);
    if (!acceptor) die("dns: " + error);
    asio::co_spawn(io, dohLoop(std::move(*acceptor), *dohTls, dohZone, settings), asio::detached);
  }

  stopOnSignals(io);
  writeReadyFile(readyPath);
  io.run();
  return 0;
}
