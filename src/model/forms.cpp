#include "model/forms.hpp"

namespace quarlo::model {

namespace json = net::json;

Status decodeIpInfo(const json::bj::value& v, IpInfo& out) {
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

Status decodeSubInfo(const json::bj::value& v, SubInfo& out) {
  return json::Fields()
      .add("uuid", out.Uuid)
      .add("ip", out.IP)
      .add("sub_link", out.SubLink)
      .add("updated_at", out.UpdatedAt)
      .decode(v);
}

Expected<std::string> encodeResults(const std::vector<Result>& results) {
  json::Writer w;
  if (results.empty()) {
    w.null();
    return w.take();
  }
  w.beginArray();
  for (const auto& r : results) {
    w.beginObject()
        .key("Ip")
        .string(r.Ip)
        .key("Port")
        .integer(r.Port)
        .key("SourcePort")
        .integer(r.SourcePort)
        .key("TLS")
        .boolean(r.TLS)
        .key("DataCenter")
        .string(r.DataCenter)
        .key("Region")
        .string(r.Region)
        .key("Country")
        .string(r.Country)
        .key("City")
        .string(r.City)
        .key("TcpDuration")
        .integer(r.TcpDuration)
        .key("DownloadSpeed");
    if (auto written = w.number(r.DownloadSpeed); !written) return written.failure();
    w.endObject();
  }
  w.endArray();
  return w.take();
}

Expected<LocationTable> decodeLocations(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.failure();
  std::vector<location> list;
  auto decoded = json::decodeArray(*doc, list, [](const json::bj::value& v, location& l) {
    return json::Fields()
        .add("iata", l.Iata)
        .add("lat", l.Lat)
        .add("lon", l.Lon)
        .add("cca2", l.Cca2)
        .add("region", l.Region)
        .add("city", l.City)
        .decode(v);
  });
  if (!decoded) return decoded.failure();
  LocationTable table;
  for (auto& l : list) {
    std::string key = l.Iata;
    table.insert_or_assign(std::move(key), std::move(l));
  }
  return table;
}

}  // namespace quarlo::model
