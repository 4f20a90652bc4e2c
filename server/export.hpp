#pragma once
// The export command's side of the candidate files: what `export candidates FILE` writes is
// what `import candidates FILE` reads, so a catalogue can be backed up or moved between backends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::server {

enum class CandidateFileFormat { Csv, Json };

// By the file name's extension, .csv or .json in any case; none for any other name.
std::optional<CandidateFileFormat> candidateFileFormat(std::string_view path);

// A header line naming every column the importer reads, then one candidate a line, in the
// order given.
std::string encodeCandidatesCsv(const std::vector<model::IpInfo>& list);

}  // namespace quarlo::server
