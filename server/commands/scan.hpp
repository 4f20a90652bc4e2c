#pragma once
// The scan command: the addresses a ranges file names are probed with the tool's own engine, and
// the ones that work replace the catalogue in one import.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/ranges.hpp"

namespace quarlo::server {

// What part of the address space a block reaches into that is not the public Internet
// ("loopback", "private", ...); nothing for a block that is public throughout.
std::optional<std::string> reservedUse(const model::AddressBlock& block);
// The same for one address literal; "not an IP address" for text that is none.
std::optional<std::string> reservedAddress(const std::string& ip);

int scan(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quarlo::server
