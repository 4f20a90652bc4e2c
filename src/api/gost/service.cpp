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
  return createOrReplace("/config/services", "/config/services/" + service.Name, encodeServices(service));
}

boost::asio::awaitable<Status> Client::GostPUT(std::string name, model::Services service) const {
  // The name goes into the path unchanged; the documents we send carry fixed names.
  return replace("/config/services/" + name, encodeServices(service));
}

}  // namespace quarlo::gost
