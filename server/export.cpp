#include "server/export.hpp"

namespace quarlo::server {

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
