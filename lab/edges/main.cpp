// quarlo-lab-edges: the CDN's edges, thousands of them in one process. Every edge listens on
// its own address and port, plain or TLS (the certificate follows the name the client asks
// for), and serves what quarlo asks of an edge:
//   .../cdn-cgi/trace   the trace reply: "uag=" echoes the User-Agent, "colo=" names the edge's data centre
//   .../__down?bytes=N  N bytes, paced at the edge's bandwidth
//   <port-check host>/  the edge's source port as a bare number
//   /ws                 a WebSocket echo
// and misbehaves on request (see Faults). A HEAD request is answered with the headers of a
// well-behaved GET reply and no body: the faults that concern a body do not apply to it.
//
//   quarlo-lab-edges CONFIG.json [--ready FILE]
//
// SIGHUP re-reads CONFIG.json and applies it to the edges it already has (data centre, faults,
// bandwidth, whether the edge listens), so the lab can change the network under a running tool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <sstream>

#include "common/common.hpp"
#include "common/serve.hpp"

using namespace quarlo::lab;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

struct Faults {
  bool reset = false;          // the connection is accepted and reset at once
  bool stall = false;          // TLS: the handshake never completes; plain: the request is never answered
  bool wrongUag = false;       // the trace echoes another User-Agent
  bool noUag = false;          // the trace has no "uag=" line
  bool lowerColo = false;      // "colo=" in lower case
  bool slowTrace = false;      // the trace's headers come after 2.5 s
  bool slowTraceBody = false;  // the headers at once, the rest of the body after 2.5 s
  bool endlessTrace = false;   // the trace body never ends
  bool badEcho = false;        // the WebSocket answers "pong" instead of the echo
  bool noEcho = false;         // the WebSocket accepts, then never answers
  bool noWs = false;           // /ws is not upgraded
  bool wrongCert = false;      // the certificate names another host
  // Chunk framing that never ends, sent as fast as the client takes it:
  bool chunkSizeEndless = false;   // the trace's first chunk-size line
  bool chunkExtEndless = false;    // the trace's first chunk extension
  bool trailerEndless = false;     // the download's trailer, after the whole body in chunks
  bool forbiddenDownload = false;  // downloads are answered with a 403 page
  int portcheckFails = 0;          // the first N port checks are answered with an error page
};

struct Edge {
  std::string ip;
  unsigned short port = 0;
  bool tls = false;
  std::string colo;
  std::string loc;
  double bandwidth = 0;  // bytes per second; 0 is as fast as the wire allows
  std::int64_t sourcePort = 0;
  Faults faults;
  std::size_t index = 0;
  int portchecksSeen = 0;
  std::uint64_t requests = 0;
  std::shared_ptr<tcp::acceptor> acceptor;  // null while the edge does not listen
};

struct Farm {
  std::string speedtestHost;
  std::string portcheckHost;
  std::unique_ptr<SniRouter> sni;
  std::vector<std::shared_ptr<ssl::context>> contexts;
  std::shared_ptr<ssl::context> wrongContext;
  std::deque<Edge> edges;  // stable addresses: connections point into it
  std::map<std::pair<std::string, unsigned short>, Edge*> byEndpoint;
};

Faults parseFaults(const bj::array& list) {
  Faults f;
  for (const auto& v : list) {
    if (!v.is_string()) die("edges: faults must be strings");
    const std::string fault(v.get_string());
    if (fault == "reset") f.reset = true;
    else if (fault == "stall") f.stall = true;
    else if (fault == "wrong_uag") f.wrongUag = true;
    else if (fault == "no_uag") f.noUag = true;
    else if (fault == "lower_colo") f.lowerColo = true;
    else if (fault == "slow_trace") f.slowTrace = true;
    else if (fault == "slow_trace_body") f.slowTraceBody = true;
    else if (fault == "endless_trace") f.endlessTrace = true;
    else if (fault == "bad_echo") f.badEcho = true;
    else if (fault == "no_echo") f.noEcho = true;
    else if (fault == "no_ws") f.noWs = true;
    else if (fault == "wrong_cert") f.wrongCert = true;
    else if (fault == "chunk_size_endless") f.chunkSizeEndless = true;
    else if (fault == "chunk_ext_endless") f.chunkExtEndless = true;
    else if (fault == "trailer_endless") f.trailerEndless = true;
    else if (fault == "forbidden_download") f.forbiddenDownload = true;
    else if (fault.rfind("portcheck_fail:", 0) == 0) f.portcheckFails = std::atoi(fault.c_str() + 15);
    else if (fault == "blackhole" || fault == "refused") continue;  // the wire's and the kernel's business
    else die("edges: unknown fault '" + fault + "'");
  }
  return f;
}

asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

std::string traceBody(const Edge& edge, const Request& req, const std::string& peer, std::size_t index) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string colo = edge.faults.lowerColo ? lower(edge.colo) : edge.colo;
  std::string ua(req[http::field::user_agent]);
  if (edge.faults.wrongUag) ua = "Mozilla/4.0 (compatible; rewritten by a middlebox)";
  std::string body;
  body += "fl=" + std::to_string(100 + index % 900) + "f" + std::to_string(index % 97) + "\n";
  body += "h=" + hostOf(req) + "\n";
  body += "ip=" + peer + "\n";
  body += "ts=" + std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1) + "\n";
  body += std::string("visit_scheme=") + (edge.tls ? "https" : "http") + "\n";
  if (!edge.faults.noUag) body += "uag=" + ua + "\n";
  body += "colo=" + colo + "\n";
  body += "sliver=none\nhttp=http/1.1\n";
  body += "loc=" + (edge.loc.empty() ? std::string("XX") : edge.loc) + "\n";
  body += std::string("tls=") + (edge.tls ? "TLSv1.3" : "off") + "\n";
  body += std::string("sni=") + (edge.tls ? "plaintext" : "off") + "\n";
  body += "warp=off\ngateway=off\nrbi=off\n";
  body += std::string("kex=") + (edge.tls ? "X25519" : "none") + "\n";
  return body;
}

template <class Stream>
asio::awaitable<bool> writeRaw(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return !ec;
}

// Writes `head`, then `filler` without end as fast as the client takes it, up to a bound far past
// what any client should read, and logs how much went out before the client left. Past the bound
// the connection stays open and silent, so the reply still never ends.
template <class Stream>
asio::awaitable<void> writeEndlessFraming(Stream& stream, const Edge& edge, std::string_view head, char filler) {
  constexpr std::uint64_t kBound = std::uint64_t{256} << 20;
  const std::string piece(64 * 1024, filler);
  std::uint64_t sent = 0;
  bool open = co_await writeRaw(stream, head);
  while (open && sent < kBound && (open = co_await writeRaw(stream, piece))) sent += piece.size();
  if (open) {
    char sink[512];
    while (true)
      if (auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple); ec) break;
  }
  std::printf("%s:%u endless framing: %llu bytes sent\n", edge.ip.c_str(), edge.port,
              static_cast<unsigned long long>(sent));
}

constexpr std::string_view kChunkedTraceHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

template <class Stream>
asio::awaitable<bool> serveTrace(Stream& stream, Edge& edge, const Request& req, const std::string& peer,
                                 std::size_t index) {
  const std::string body = traceBody(edge, req, peer, index);
  const Faults& f = edge.faults;
  if (req.method() == http::verb::head)
    co_return co_await writeReply(stream, 200, "text/plain", body, req.keep_alive(), /*headOnly*/ true);
  if (f.chunkSizeEndless) {
    co_await writeEndlessFraming(stream, edge, kChunkedTraceHead, '0');
    co_return false;
  }
  if (f.chunkExtEndless) {
    std::ostringstream head;
    head << kChunkedTraceHead << std::hex << body.size() << ";lab=";
    const std::string headText = head.str();
    co_await writeEndlessFraming(stream, edge, headText, 'a');
    co_return false;
  }
  if (f.slowTrace) co_await sleepFor(std::chrono::milliseconds(2500));
  if (f.endlessTrace) {
    if (!co_await writeRaw(stream, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body))
      co_return false;
    for (int i = 0; i < 600; ++i) {  // bounded by the connection's deadline long before this
      if (!co_await writeRaw(stream, "padding=" + std::string(1000, '.') + "\n")) co_return false;
      co_await sleepFor(std::chrono::milliseconds(50));
    }
    co_return false;
  }
  if (f.slowTraceBody) {
    const std::size_t half = body.size() / 2;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    if (!co_await writeRaw(stream, head + body.substr(0, half))) co_return false;
    co_await sleepFor(std::chrono::milliseconds(2500));
    co_await writeRaw(stream, body.substr(half));
    co_return false;
  }
  co_return co_await writeReply(stream, 200, "text/plain", body, req.keep_alive());
}

std::uint64_t bytesParameter(std::string_view target) {
  const auto at = target.find("bytes=");
  if (at == std::string_view::npos) return 0;
  std::uint64_t v = 0;
  for (std::size_t i = at + 6; i < target.size() && target[i] >= '0' && target[i] <= '9'; ++i) {
    v = v * 10 + static_cast<std::uint64_t>(target[i] - '0');
    if (v > (std::uint64_t{1} << 40)) break;
  }
  return v;
}

// The body is written in slices on a schedule of start + sent/bandwidth, so the edge delivers
// its bandwidth on average whatever the slices' sizes, and never faster.
// With trailer_endless the body goes out in chunks, one a slice, and an endless trailer follows.
template <class Stream>
asio::awaitable<void> serveDownload(Stream& stream, Edge& edge, const Request& req) {
  const std::uint64_t total = std::min<std::uint64_t>(bytesParameter(req.target()), std::uint64_t{1} << 40);
  const bool chunked = edge.faults.trailerEndless && req.method() != http::verb::head;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
      (chunked ? std::string("Transfer-Encoding: chunked") : "Content-Length: " + std::to_string(total)) +
      "\r\nConnection: close\r\n\r\n";
  if (!co_await writeRaw(stream, head) || req.method() == http::verb::head) co_return;
  static const std::string zeros(1 << 20, '\0');
  const double bw = edge.bandwidth;
  const std::size_t slice =
      bw > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(bw / 200), 4096, zeros.size()) : zeros.size();
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  // Said on every way out: the tests hold a client's count of bytes downloaded against it.
  struct Told {
    const Edge& edge;
    const std::uint64_t& sent;
    ~Told() {
      std::printf("%s:%u download: %llu body bytes sent\n", edge.ip.c_str(), edge.port,
                  static_cast<unsigned long long>(sent));
    }
  } told{edge, sent};
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(slice, total - sent));
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    std::ostringstream size;
    if (chunked) size << std::hex << n << "\r\n";
    const std::string sizeLine = size.str();
    const std::array<asio::const_buffer, 3> slices = {asio::buffer(sizeLine), asio::buffer(zeros.data(), n),
                                                      asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
    if (auto [ec, written] = co_await asio::async_write(stream, slices, kTuple); ec) co_return;
    sent += n;
    if (bw > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / bw));
      if (due > Clock::now()) co_await sleepFor(due - Clock::now());
    }
  }
  if (chunked) co_await writeEndlessFraming(stream, edge, "0\r\nX-Lab-Trailer: ", 'a');
}

template <class Stream>
asio::awaitable<void> serveWebSocket(Stream& stream, Edge& edge, Request req) {
  // The WebSocket keeps its own time limits; the TCP stream's would fire under it.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream&> ws(stream);
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(30), false});
  ws.read_message_max(64 * 1024);
  if (auto [ec] = co_await ws.async_accept(req, kTuple); ec) co_return;
  for (int i = 0; i < 100; ++i) {
    beast::flat_buffer buffer;
    if (auto [ec, n] = co_await ws.async_read(buffer, kTuple); ec) co_return;
    if (edge.faults.noEcho) {
      co_await sleepFor(std::chrono::seconds(30));
      co_return;
    }
    const bool binary = ws.got_binary();
    std::string payload = edge.faults.badEcho ? std::string("pong") : beast::buffers_to_string(buffer.data());
    ws.binary(binary);
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(payload), kTuple); ec) co_return;
  }
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, Farm& farm, Edge& edge, const std::string& peer) {
  beast::flat_buffer buffer;
  for (int i = 0; i < 100; ++i) {
    auto req = co_await readRequest(stream, buffer, 1 << 20);
    if (!req) co_return;
    ++edge.requests;
    if (edge.faults.stall) {
      co_await sleepFor(std::chrono::seconds(30));
      co_return;
    }
    const std::string target(req->target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string host = lower(hostOf(*req));
    const bool headOnly = req->method() == http::verb::head;
    std::printf("%s:%u %s %s %s%s\n", edge.ip.c_str(), edge.port, peer.c_str(),
                std::string(req->method_string()).c_str(), host.c_str(), target.c_str());
    if (path == "/ws" && websocket::is_upgrade(*req) && !edge.faults.noWs) {
      co_await serveWebSocket(stream, edge, std::move(*req));
      co_return;
    }
    bool again;
    if (path.find("/cdn-cgi/trace") != std::string::npos) {
      again = co_await serveTrace(stream, edge, *req, peer, edge.index);
    } else if (path.find("/__down") != std::string::npos && edge.faults.forbiddenDownload) {
      again = co_await writeReply(stream, 403, "text/html", "<html><body>Access denied</body></html>\n",
                                  req->keep_alive(), headOnly);
    } else if (path.find("/__down") != std::string::npos) {
      co_await serveDownload(stream, edge, *req);
      again = false;
    } else if (host == farm.portcheckHost && path == "/") {
      if (edge.portchecksSeen++ < edge.faults.portcheckFails)
        again =
            co_await writeReply(stream, 503, "text/html", "<html><body>Service temporarily unavailable</body></html>\n",
                                req->keep_alive(), headOnly);
      else
        again = co_await writeReply(stream, 200, "text/plain", std::to_string(edge.sourcePort), req->keep_alive(),
                                    headOnly);
    } else {
      again = co_await writeReply(stream, 404, "text/plain", "not found\n", req->keep_alive(), headOnly);
    }
    if (!again || !req->keep_alive()) co_return;
  }
}

asio::awaitable<void> edgeConnection(tcp::socket socket, Farm& farm, Edge& edge) {
  if (edge.faults.reset) {
    resetConnection(socket);
    co_return;
  }
  boost::system::error_code ignored;
  const std::string peer = socket.remote_endpoint(ignored).address().to_string();
  if (!edge.tls) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(30));
    co_await serveRequests(stream, farm, edge, peer);
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  ssl::context& ctx = edge.faults.wrongCert ? *farm.wrongContext : farm.sni->context();
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ctx);
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_after(std::chrono::seconds(30));
  if (edge.faults.stall) {
    // Take the ClientHello and never answer it: the handshake hangs until the client gives up.
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await tcpStream.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple); ec) co_return;
  co_await serveRequests(stream, farm, edge, peer);
  tcpStream.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Farm& farm, Edge& edge) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      co_await sleepFor(std::chrono::milliseconds(10));  // out of descriptors: let connections end
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor->get_executor(), edgeConnection(std::move(socket), farm, edge), asio::detached);
  }
}

// "refused" edges do not listen (the kernel answers with a reset); "blackhole" ones are the
// wire's business, and a listener behind a black hole is never reached.
bool listens(const bj::array& faults) {
  for (const auto& f : faults)
    if (f.as_string() == "refused" || f.as_string() == "blackhole") return false;
  return true;
}

// Applies the configuration's edges: new ones are added, known ones take the new data centre,
// bandwidth and faults, and start or stop listening. Connections already open stay open.
void applyEdges(const bj::object& root, Farm& farm, asio::io_context& io) {
  std::size_t listening = 0;
  for (const auto& v : list(root, "edges")) {
    const auto& o = v.as_object();
    const std::string ip = text(o, "ip");
    const auto port = static_cast<unsigned short>(integer(o, "port"));
    Edge*& slot = farm.byEndpoint[{ip, port}];
    if (!slot) {
      slot = &farm.edges.emplace_back();
      slot->index = farm.edges.size() - 1;
      slot->ip = ip;
      slot->port = port;
    }
    Edge& edge = *slot;
    edge.tls = flag(o, "tls");
    edge.colo = text(o, "colo");
    edge.loc = text(o, "loc");
    edge.bandwidth = real(o, "bandwidth");
    edge.sourcePort = integer(o, "source_port", edge.port);
    edge.faults = parseFaults(list(o, "faults"));
    edge.portchecksSeen = 0;
    if (!listens(list(o, "faults"))) {
      if (edge.acceptor) edge.acceptor->close();
      edge.acceptor.reset();
      continue;
    }
    ++listening;
    if (edge.acceptor) continue;
    if (edge.tls && !farm.sni) die("edges: a TLS edge needs at least one certificate");
    if (edge.faults.wrongCert && !farm.wrongContext) die("edges: wrong_cert needs \"wrong_cert\"");
    boost::system::error_code ec;
    // A block ("2001:2::b:0/112") is routed to this namespace whole: the wildcard address takes
    // its port on each of the block's addresses.
    const bool block = edge.ip.find('/') != std::string::npos;
    const auto address = block ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(edge.ip, ec);
    if (ec) die("edges: bad address " + edge.ip);
    std::string error;
    auto acceptor = listenOn(io, tcp::endpoint(address, edge.port), error, 1024);
    if (!acceptor) die("edges: " + error);
    edge.acceptor = std::make_shared<tcp::acceptor>(std::move(*acceptor));
    asio::co_spawn(io, acceptLoop(edge.acceptor, farm, edge), asio::detached);
  }
  std::printf("edges: %zu listening of %zu\n", listening, farm.edges.size());
  std::fflush(stdout);
}

asio::awaitable<void> reloadOnHangup(std::string configPath, Farm& farm, asio::io_context& io) {
  asio::signal_set hangup(io, SIGHUP);
  for (;;) {
    if (auto [ec, signal] = co_await hangup.async_wait(kTuple); ec) co_return;
    const bj::value config = loadJson(configPath);
    if (!config.is_object()) die(configPath + ": must hold an object");
    std::printf("edges: reloading %s\n", configPath.c_str());
    applyEdges(config.get_object(), farm, io);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const DaemonArgs args = parseDaemonArgs(argc, argv, "quarlo-lab-edges");
  const std::string& configPath = args.config;
  const std::string& readyPath = args.ready;
  raiseFileLimit();
  // A line for each request, written as it happens: the tests read this log after teardown,
  // and a farm that is killed must not take its last lines with it.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const bj::value config = loadJson(configPath);
  if (!config.is_object()) die(configPath + ": must hold an object");
  const auto& root = config.get_object();
  Farm farm;
  farm.speedtestHost = lower(text(root, "speedtest_host"));
  farm.portcheckHost = lower(text(root, "portcheck_host"));
  for (const auto& c : list(root, "certs")) {
    const auto& o = c.as_object();
    auto ctx = serverContext(text(o, "cert"), text(o, "key"));
    std::vector<std::string> names;
    for (const auto& n : list(o, "names")) names.emplace_back(n.as_string());
    if (!farm.sni) farm.sni = std::make_unique<SniRouter>(ctx);
    farm.sni->add(names, ctx);
    farm.contexts.push_back(ctx);
  }
  if (const auto& wrong = object(root, "wrong_cert"); !wrong.empty())
    farm.wrongContext = serverContext(text(wrong, "cert"), text(wrong, "key"));

  asio::io_context io(1);
  applyEdges(root, farm, io);
  asio::co_spawn(io, reloadOnHangup(configPath, farm, io), asio::detached);
  stopOnSignals(io);
  writeReadyFile(readyPath);
  io.run();
  std::fflush(stdout);
  // The acceptors belong to the io_context: they must go before it does.
  for (auto& edge : farm.edges) edge.acceptor.reset();
  return 0;
}
