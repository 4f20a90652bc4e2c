#include "model/forms.hpp"

namespace quarlo::model {

namespace json = net::json;

std::string encodeError(std::string_view member, std::string_view text) {
  json::Writer w;
  w.beginObject().key(member).string(text).endObject();
  return w.take();
}

std::optional<std::string> decodeError(std::string_view body, std::string_view member) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string text;
  if (!json::Fields().add(member, text).decode(*v)) return std::nullopt;
  return text;
}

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

std::string encodeCandidates(const std::vector<IpInfo>& list) {
  json::Writer w;
  w.beginArray();
  for (const auto& c : list) {
    w.beginObject();
    w.key("uuid").string(c.Uuid);
    w.key("ip").string(c.IP);
    w.key("port").integer(c.Port);
    w.key("source_port").integer(c.SourcePort);
    w.key("iata").string(c.IATA);
    w.key("tls").boolean(c.Tls);
    w.key("asn").integer(c.Asn);
    w.key("tcp_delay").integer(c.TcpDelay);
    w.key("speed").integer(c.Speed);
    w.key("CreatedAt").string(net::formatRfc3339(c.CreatedAt));
    w.key("UpdatedAt").string(net::formatRfc3339(c.UpdatedAt));
    w.endObject();
  }
  w.endArray();
  return w.take();
}

Status decodeSubInfo(const json::bj::value& v, SubInfo& out) {
  return json::Fields()
      .add("uuid", out.Uuid)
      .add("ip", out.IP)
      .add("sub_link", out.SubLink)
      .add("updated_at", out.UpdatedAt)
      .decode(v);
}

std::string encodeSubInfo(const SubInfo& s) {
  json::Writer w;
  w.beginObject();
  w.key("uuid").string(s.Uuid);
  w.key("ip").string(s.IP);
  w.key("sub_link").string(s.SubLink);
  w.key("updated_at").string(net::formatRfc3339(s.UpdatedAt));
  w.endObject();
  return w.take();
}

std::string defaultSpeedTarget(std::string_view speedtestHost) {
  return std::string(speedtestHost) + "/__down?bytes=500000000";
}

Expected<std::string> encodeResults(const std::vector<Result>& results, json::Writer::Escape escape) {
  json::Writer w(escape);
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

Expected<std::vector<location>> decodeLocationList(std::string_view body) {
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
  return list;
}

Expected<LocationTable> decodeLocations(std::string_view body) {
  auto list = decodeLocationList(body);
  if (!list) return list.failure();
  LocationTable table;
  for (auto& l : *list) {
    std::string key = l.Iata;
    table.insert_or_assign(std::move(key), std::move(l));
  }
  return table;
}

}  // namespace quarlo::model
