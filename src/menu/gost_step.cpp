#include "menu/gost_step.hpp"

namespace quarlo::menu {

namespace {

model::Services service(std::string name, const std::string& port) {
  model::Services s;
  s.Name = std::move(name);
  s.Addr = ":" + port;  // the option's text as typed
  s.Admissions = {std::string(gost::kAdmissionName)};
  s.Handler.Type = "tcp";
  s.Listener.Type = "tcp";
  return s;
}

}  // namespace

GostServices gostServices(const std::vector<model::Result>& results, const std::string& tlsPort,
                          const std::string& plainPort) {
  GostServices out{service("quarlo-mordun-tls", tlsPort), service("quarlo-mordun-no-tls", plainPort)};
  for (const auto& r : results) {
    if (r.DownloadSpeed < kGostMinSpeed) continue;
    const std::string addr = r.Ip + ":" + std::to_string(r.Port);
    (r.TLS ? out.tls : out.plain).Forwarder.Nodes.push_back({addr, addr});
  }
  return out;
}

boost::asio::awaitable<void> publishToGost(const std::vector<model::Result>& results, gost::Client gost,
                                           std::string tlsPort, std::string plainPort, EmptyService empty) {
  GostServices services = gostServices(results, tlsPort, plainPort);
  net::Console& console = gost.console();
  // The admission object first: the services name it.
  if (auto done = co_await gost.GostAdmissionCreate(); !done) console.peerLine("", done.error());
  for (model::Services* s : {&services.tls, &services.plain}) {
    if (empty == EmptyService::Keep && s->Forwarder.Nodes.empty()) continue;
    if (auto done = co_await gost.GostCreate(std::move(*s)); !done) console.peerLine("", done.error());
  }
}

}  // namespace quarlo::menu
