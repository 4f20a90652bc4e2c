#include "server/commands/catalogue_files.hpp"

#include <charconv>
#include <map>
#include <set>

#include "model/forms.hpp"
#include "net/json.hpp"
#include "server/endpoints/records.hpp"

namespace quarlo::server {

namespace json = net::json;

// ---- checks ----

namespace {

bool isUuid(std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char& c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isIataCode(std::string_view s) {
  if (s.size() != 3) return false;
  for (char c : s)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

}  // namespace

Status checkCandidate(model::IpInfo& c) {
  const std::string ip = canonicalIp(c.IP);
  if (ip.empty()) return fail("ip " + json::quote(c.IP) + " is not an IPv4 or IPv6 address");
  c.IP = ip;
  if (c.Port < 1 || c.Port > 65535) return fail("port " + std::to_string(c.Port) + " is outside 1..65535");
  if (c.SourcePort < 0 || c.SourcePort > 65535)
    return fail("source_port " + std::to_string(c.SourcePort) + " is outside 0..65535");
  // Upper-case letters only: "0" stands for any code, and clients treat lower-case text that
  // happens to spell an error marker as a failed reply.
  if (!isIataCode(c.IATA)) return fail("iata " + json::quote(c.IATA) + " is not three capital letters");
  if (c.Asn < 1 || c.Asn > 4294967295LL) return fail("asn " + std::to_string(c.Asn) + " is outside 1..4294967295");
  if (c.TcpDelay < 0) return fail("tcp_delay must not be negative");
  if (c.Speed < 0) return fail("speed must not be negative");
  if (!c.Uuid.empty() && !isUuid(c.Uuid)) return fail("uuid " + json::quote(c.Uuid) + " is not a UUID");
  return {};
}

Status checkLocations(std::string_view bytes) {
  if (bytes.size() > kMaxLocationBytes)
    return fail("the location table is larger than " + std::to_string(kMaxLocationBytes) + " bytes");
  // Clients take any reply holding this marker for an error reply.
  if (bytes.find("locations-err") != std::string_view::npos)
    return fail("the location table must not contain the text \"locations-err\"");
  // Decoded exactly as the tool decodes it, so what is stored is what every client can load.
  auto table = model::decodeLocations(bytes);
  if (!table) return table.failure();
  if (table->empty()) return fail("the location table is empty");
  return {};
}

// ---- the import command ----

namespace {

Expected<std::vector<model::IpInfo>> parseCandidatesJson(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.failure();
  if (!doc->is_array()) return fail("expected a JSON array of candidates");
  std::vector<model::IpInfo> list;
  std::size_t index = 0;
  for (const auto& element : doc->get_array()) {
    ++index;
    model::IpInfo c;
    if (!element.is_object()) return fail("entry " + std::to_string(index) + ": not an object");
    // The same decoding the tool applies to "/ip"; the stored times are the server's own, the
    // file's "CreatedAt"/"UpdatedAt" only have to be well-formed.
    Status checked = model::decodeIpInfo(element, c);
    if (checked) checked = checkCandidate(c);
    if (!checked) return fail("entry " + std::to_string(index) + ": " + checked.error());
    list.push_back(std::move(c));
  }
  return list;
}

// RFC 4180 records: fields split on commas, quoted fields may hold commas, quotes ("") and
// line breaks. Returns the records with the line number each one starts on.
Expected<std::vector<std::pair<std::size_t, std::vector<std::string>>>> splitCsv(std::string_view text) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> records;
  std::vector<std::string> fields;
  std::string field;
  std::size_t line = 1, recordLine = 1;
  bool quoted = false, fieldStarted = false, afterQuote = false;
  auto endRecord = [&] {
    fields.push_back(std::move(field));
    field.clear();
    const bool blank = fields.size() == 1 && fields[0].empty();
    if (!blank) records.emplace_back(recordLine, std::move(fields));
    fields.clear();
    fieldStarted = afterQuote = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
          afterQuote = true;
        }
      } else {
        if (ch == '\n') ++line;
        field += ch;
      }
      continue;
    }
    if (ch == ',') {
      fields.push_back(std::move(field));
      field.clear();
      fieldStarted = afterQuote = false;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endRecord();
      recordLine = ++line;
    } else if (ch == '"' && !fieldStarted) {
      quoted = fieldStarted = true;
    } else {
      if (afterQuote) return fail("line " + std::to_string(line) + ": text after a closing quote");
      if (ch == '"') return fail("line " + std::to_string(line) + ": a quote inside an unquoted field");
      field += ch;
      fieldStarted = true;
    }
  }
  if (quoted) return fail("line " + std::to_string(recordLine) + ": unterminated quoted field");
  if (fieldStarted || !fields.empty()) endRecord();
  return records;
}

std::string lowerTrimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  s.erase(0, start);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

Status parseIntField(const std::string& text, std::int64_t& out) {
  const std::string s = lowerTrimmed(text);
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  if (s.empty() || ec != std::errc() || p != end) return fail(json::quote(text) + " is not an integer");
  return {};
}

Status parseBoolField(const std::string& text, bool& out) {
  const std::string s = lowerTrimmed(text);
  if (s == "true" || s == "1") out = true;
  else if (s == "false" || s == "0" || s.empty()) out = false;
  else return fail(json::quote(text) + " is not true or false");
  return {};
}

Expected<std::vector<model::IpInfo>> parseCandidatesCsv(std::string_view text) {
  auto split = splitCsv(text);
  if (!split) return split.failure();
  auto& records = split.value();
  if (records.empty()) return fail("the file is empty");
  static const std::set<std::string> known = {"uuid", "ip",        "port",  "source_port", "iata",     "tls",
                                              "asn",  "tcp_delay", "speed", "createdat",   "updatedat"};
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < records[0].second.size(); ++i) {
    const std::string name = lowerTrimmed(records[0].second[i]);
    if (!known.count(name)) return fail("line 1: unknown column " + json::quote(records[0].second[i]));
    if (!column.emplace(name, i).second) return fail("line 1: column " + name + " appears twice");
  }
  for (const char* required : {"ip", "port", "iata", "asn"})
    if (!column.count(required)) return fail(std::string("line 1: the header has no ") + required + " column");

  std::vector<model::IpInfo> list;
  for (std::size_t r = 1; r < records.size(); ++r) {
    // References rather than a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
    const auto& line = records[r].first;
    const auto& fields = records[r].second;
    const std::string where = "line " + std::to_string(line) + ": ";
    if (fields.size() != records[0].second.size())
      return fail(where + std::to_string(fields.size()) + " fields where the header has " +
                  std::to_string(records[0].second.size()));
    auto cell = [&](const char* name) -> const std::string* {
      auto it = column.find(name);
      return it == column.end() ? nullptr : &fields[it->second];
    };
    model::IpInfo c;
    Status checked;
    auto integer = [&](const char* name, std::int64_t& out) {
      if (const auto* v = cell(name); v != nullptr && checked)
        if (Status bad = parseIntField(*v, out); !bad) checked = fail(std::string(name) + ": " + bad.error());
    };
    c.IP = lowerTrimmed(*cell("ip"));
    c.IATA = *cell("iata");
    if (const auto* v = cell("uuid")) c.Uuid = lowerTrimmed(*v);
    integer("port", c.Port);
    integer("source_port", c.SourcePort);
    integer("asn", c.Asn);
    integer("tcp_delay", c.TcpDelay);
    integer("speed", c.Speed);
    if (const auto* v = cell("tls"); v != nullptr && checked)
      if (Status bad = parseBoolField(*v, c.Tls); !bad) checked = fail("tls: " + bad.error());
    if (checked) checked = checkCandidate(c);
    if (!checked) return fail(where + checked.error());
    list.push_back(std::move(c));
  }
  return list;
}

}  // namespace

Expected<std::vector<model::IpInfo>> parseCandidateFile(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // spreadsheets write a byte-order mark
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') return parseCandidatesJson(text);
  return parseCandidatesCsv(text);
}

// ---- the export command ----

namespace {

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<CandidateFileFormat> candidateFileFormat(std::string_view path) {
  if (endsWithNoCase(path, ".csv")) return CandidateFileFormat::Csv;
  if (endsWithNoCase(path, ".json")) return CandidateFileFormat::Json;
  return std::nullopt;
}

std::string encodeCandidatesCsv(const std::vector<model::IpInfo>& list) {
  // No field needs quoting: stored candidates passed checkCandidate, so the address is an IP
  // literal, the uuid hexadecimal, the code three capital letters and the rest integers.
  std::string out = "uuid,ip,port,source_port,iata,tls,asn,tcp_delay,speed\r\n";
  for (const auto& c : list) {
    out += c.Uuid + "," + c.IP + "," + std::to_string(c.Port) + "," + std::to_string(c.SourcePort) + "," + c.IATA +
           "," + (c.Tls ? "true" : "false") + "," + std::to_string(c.Asn) + "," + std::to_string(c.TcpDelay) + "," +
           std::to_string(c.Speed) + "\r\n";
  }
  return out;
}

}  // namespace quarlo::server
