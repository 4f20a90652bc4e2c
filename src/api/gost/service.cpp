#include "api/gost/exchange.hpp"
#include "api/gost/gost.hpp"
#include "net/json.hpp"

namespace quarlo::gost {

std::string encodeServices(const model::Services& s) {
  net::json::Writer w;
  w.beginObject();
  w.key("name").string(s.Name);
  w.key("addr").string(s.Addr);
  w.key("admissions");
  if (s.Admissions.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& a : s.Admissions) w.string(a);
    w.endArray();
  }
  w.key("handler").beginObject().key("type").string(s.Handler.Type).endObject();
  w.key("listener").beginObject().key("type").string(s.Listener.Type).endObject();
  w.key("forwarder").beginObject().key("nodes");
  // No nodes is sent as null, so an update clears what an earlier run published.
  if (s.Forwarder.Nodes.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& n : s.Forwarder.Nodes) w.beginObject().key("name").string(n.Name).key("addr").string(n.Addr).endObject();
    w.endArray();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

// Arguments of a co_await are built beforehand, as named objects: g++ 12 may destroy
// temporaries that live inside a co_await expression twice.

boost::asio::awaitable<Err> GostCreate(model::Services service) {
  std::string method = "POST", path = "/config/services", body = encodeServices(service);
  const Exchanged r = co_await gostExchange(std::move(method), std::move(path), std::move(body));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  if (r.reply == Reply::Duplicate) {
    std::string name = service.Name;
    co_return co_await GostPUT(std::move(name), std::move(service));
  }
  co_return fail("error");
}

boost::asio::awaitable<Err> GostPUT(std::string name, model::Services service) {
  // The name goes into the path unchanged; the documents we send carry fixed names.
  std::string method = "PUT", path = "/config/services/" + name, body = encodeServices(service);
  const Exchanged r = co_await gostExchange(std::move(method), std::move(path), std::move(body));
  if (r.err) co_return r.err;
  if (r.reply == Reply::Ok) co_return std::nullopt;
  co_return fail("error");
}

}  // namespace quarlo::gost
