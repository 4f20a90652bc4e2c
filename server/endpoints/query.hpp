#pragma once
// Reading what a request target carries besides its path.
#include <optional>
#include <string>
#include <string_view>

#include "net/expected.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

// The value of a hexadecimal digit, -1 for any other character.
int hexValue(char c);

// application/x-www-form-urlencoded decoding of one name or value; none when an escape is broken.
std::optional<std::string> formDecode(std::string_view s);
// The same, keeping a broken escape as it stands: for showing a text, not for acting on it.
std::string formDecodeLenient(std::string_view s);

// "/ip" query: ASN, Port and IATA each exactly once; "0" leaves a column open.
Expected<CandidateFilter> parseCandidateQuery(std::string_view query);

}  // namespace quarlo::server
