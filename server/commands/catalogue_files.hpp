#pragma once
// The files of the import and export commands: candidate files (CSV or JSON) and the location
// table. What `export candidates FILE` writes is what `import candidates FILE` reads, so a
// catalogue can be backed up or moved between backends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::server {

// The location table is handed to clients whole; they read replies of a few MiB at most.
inline constexpr std::size_t kMaxLocationBytes = 8u << 20;

// ---- checks ----
// Checks one candidate and brings its address and uuid into canonical form. An empty uuid stays
// empty (the importer assigns one).
Status checkCandidate(model::IpInfo& c);
// The location array as the engine decodes it: a JSON array of objects whose "iata", "cca2",
// "region" and "city" are strings and "lat", "lon" numbers; not empty; no "locations-err".
Status checkLocations(std::string_view bytes);

// ---- the import command ----
// A JSON array of candidate objects (the keys of the /ip reply), or CSV with a header line naming
// the columns (ip, port, iata, asn required; tls, uuid, source_port, tcp_delay, speed optional).
// Every entry is checked; the first bad one fails the whole file.
Expected<std::vector<model::IpInfo>> parseCandidateFile(std::string_view text);

// ---- the export command ----

enum class CandidateFileFormat { Csv, Json };

// By the file name's extension, .csv or .json in any case; none for any other name.
std::optional<CandidateFileFormat> candidateFileFormat(std::string_view path);

// A header line naming every column the importer reads, then one candidate a line, in the
// order given.
std::string encodeCandidatesCsv(const std::vector<model::IpInfo>& list);

}  // namespace quarlo::server
