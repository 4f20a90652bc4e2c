// The server's inputs from files and uploads: the candidate import (CSV and JSON) and the
// subscription upload body.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "model/forms.hpp"
#include "server/commands/catalogue_files.hpp"
#include "server/endpoints/records.hpp"

using quarlo::fuzz::check;
namespace server = quarlo::server;

namespace {

// What an import stores: the times in a file are only checked, the stored ones are the server's.
bool same(const quarlo::model::IpInfo& a, const quarlo::model::IpInfo& b) {
  return a.Uuid == b.Uuid && a.IP == b.IP && a.Port == b.Port && a.SourcePort == b.SourcePort && a.IATA == b.IATA &&
         a.Tls == b.Tls && a.Asn == b.Asn && a.TcpDelay == b.TcpDelay && a.Speed == b.Speed;
}

void checkReimport(const std::vector<quarlo::model::IpInfo>& list, const std::string& file, const char* property) {
  const auto again = server::parseCandidateFile(file);
  check(again && again.value().size() == list.size(), property);
  for (std::size_t i = 0; i < list.size(); ++i) check(same(list[i], again.value()[i]), property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quarlo::fuzz::text(data, size);

  const auto imported = server::parseCandidateFile(text);
  if (imported) {
    for (const auto& c : imported.value()) check(server::canonicalIp(c.IP) == c.IP, "an imported address is canonical");
    checkReimport(imported.value(), server::encodeCandidatesCsv(imported.value()),
                  "an accepted file exports to CSV and imports back unchanged");
    checkReimport(imported.value(), quarlo::model::encodeCandidates(imported.value()),
                  "an accepted file exports to JSON and imports back unchanged");
  } else {
    check(!imported.error().empty(), "a refused file says why");
  }

  constexpr std::size_t kMaxEntries = 16;
  const auto upload = server::readUpload(text, kMaxEntries);
  if (!upload) return 0;
  check(server::storedNodes(upload->lines, upload->nodes).size() ==
            static_cast<std::size_t>(std::count(upload->lines.begin(), upload->lines.end(), '\n')),
        "every stored line has its node");
  const auto list = std::optional<std::string>(upload->lines);
  check(list.value().empty() || list.value().back() == '\n', "the address list is whole lines");
  std::set<std::string> lines;
  std::size_t start = 0;
  while (start < list.value().size()) {
    const auto end = list.value().find('\n', start);
    const std::string line = list.value().substr(start, end - start);
    start = end + 1;
    check(lines.insert(line).second, "no address is listed twice");
    // "ip:port" or "[ip]:port", the address canonical and the port 1..65535.
    const auto colon = line.rfind(':');
    check(colon != std::string::npos && colon > 0, "a line is address and port");
    std::string host = line.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    check(server::canonicalIp(host) == host, "a listed address is canonical");
    const std::string port = line.substr(colon + 1);
    check(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
              port[0] != '0' && std::stoi(port) <= 65535,
          "a listed port is 1..65535");
  }
  check(lines.size() <= kMaxEntries, "no more addresses than results allowed");
  return 0;
}
