#include "server/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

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

std::string errnoText(const std::string& what, int e) {
  return what + ": " + std::error_code(e, std::generic_category()).message();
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

Err writeFileWhole(const std::string& path, std::string_view bytes) {
  std::string scratch = path + ".partial-XXXXXX";
  const int fd = ::mkstemp(scratch.data());
  if (fd < 0) return fail(errnoText("create " + scratch, errno));
  ::fchmod(fd, 0644);  // mkstemp makes it 0600; an export is an ordinary file
  std::string failure;
  for (std::string_view left = bytes; !left.empty() && failure.empty();) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno != EINTR) failure = errnoText("write " + path, errno);
    if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = errnoText("write " + path, errno);
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("write " + path, errno);
  if (failure.empty() && ::rename(scratch.c_str(), path.c_str()) != 0) failure = errnoText("rename to " + path, errno);
  if (!failure.empty()) {
    ::unlink(scratch.c_str());
    return fail(failure);
  }
  return std::nullopt;
}

}  // namespace quarlo::server
