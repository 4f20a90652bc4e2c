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
    for (const auto& n : s.Forwarder.Nodes)
      w.beginObject().key("name").string(n.Name).key("addr").string(n.Addr).endObject();
    w.endArray();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

boost::asio::awaitable<Status> Client::GostCreate(model::Services service) const {
  std::string method = "POST", path = "/config/services", body = encodeServices(service);
  const Expected<Reply> r = co_await exchange(std::move(method), std::move(path), std::move(body));
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  if (*r == Reply::Duplicate) {
    std::string name = service.Name;
    co_return co_await GostPUT(std::move(name), std::move(service));
  }
  co_return fail("error");
}

boost::asio::awaitable<Status> Client::GostPUT(std::string name, model::Services service) const {
  // The name goes into the path unchanged; the documents we send carry fixed names.
  std::string method = "PUT", path = "/config/services/" + name, body = encodeServices(service);
  const Expected<Reply> r = co_await exchange(std::move(method), std::move(path), std::move(body));
  if (!r) co_return r.failure();
  if (*r == Reply::Ok) co_return Status{};
  co_return fail("error");
}

}  // namespace quarlo::gost
