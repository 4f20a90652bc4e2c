#include "api/forms.hpp"

namespace quarlo::api {

namespace json = net::json;

Err decodeIpInfo(const json::bj::value& v, model::IpInfo& out) {
  return json::Fields()
      .add("uuid", out.Uuid)
      .add("ip", out.IP)
      .add("port", out.Port)
      .add("source_port", out.SourcePort)
      .add("iata", out.IATA)
      .add("tls", out.Tls)
      .add("asn", out.Asn)
      .add("tcp_delay", out.TcpDelay)
      .add("speed", out.Speed)
      .add("CreatedAt", out.CreatedAt)
      .add("UpdatedAt", out.UpdatedAt)
      .decode(v);
}

Err decodeSubInfo(const json::bj::value& v, SubInfo& out) {
  return json::Fields()
      .add("uuid", out.Uuid)
      .add("ip", out.IP)
      .add("sub_link", out.SubLink)
      .add("updated_at", out.UpdatedAt)
      .decode(v);
}

Err encodeResults(const std::vector<model::Result>& results, std::string& out) {
  json::Writer w;
  if (results.empty()) {
    w.null();
    out = w.take();
    return std::nullopt;
  }
  w.beginArray();
  for (const auto& r : results) {
    w.beginObject()
        .key("Ip").string(r.Ip)
        .key("Port").integer(r.Port)
        .key("SourcePort").integer(r.SourcePort)
        .key("TLS").boolean(r.TLS)
        .key("DataCenter").string(r.DataCenter)
        .key("Region").string(r.Region)
        .key("Country").string(r.Country)
        .key("City").string(r.City)
        .key("TcpDuration").integer(r.TcpDuration)
        .key("DownloadSpeed");
    if (Err e = w.number(r.DownloadSpeed)) return e;
    w.endObject();
  }
  w.endArray();
  out = w.take();
  return std::nullopt;
}

}  // namespace quarlo::api
