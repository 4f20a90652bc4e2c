#pragma once
// The location table every server has: one built from public airport data (SOURCE beside this
// file tells which) is compiled in and served until an operator imports one of their own. What
// the commands do with a table: merge entries into it, and tell which codes it lacks.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/var.hpp"
#include "net/expected.hpp"

namespace quarlo::server {

// The compiled-in table, one copy for the process.
std::shared_ptr<const std::string> shippedLocations();

// The table in use: the imported one, or the compiled-in one while none has been imported.
std::shared_ptr<const std::string> locationsInUse(std::optional<std::string> imported);

struct MergedLocations {
  std::string table;
  std::size_t added = 0, replaced = 0, entries = 0;
};

// `table` with the entries of `additions`: one whose code the table holds replaces that entry in
// place, the others follow in their file's order. Codes are compared as the tool looks them up
// (exactly), and a table's later entry for a code wins over an earlier one, as in the tool. The
// result holds the six members of each entry, one entry a line; other members are dropped.
Expected<MergedLocations> mergeLocations(std::string_view table, std::string_view additions);

// The table's entries in that form.
std::string encodeLocations(const std::vector<model::location>& list);

// The codes of `codes` that `table` holds no entry for, in the order given. A table that does not
// decode holds none (the tool cannot load it either).
std::vector<std::string> unlocatedCodes(std::string_view table, const std::vector<std::string>& codes);

}  // namespace quarlo::server
