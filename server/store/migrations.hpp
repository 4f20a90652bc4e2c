#pragma once
// The schema as the steps that build it, one list for both backends: a database at schema version
// N has had the first N steps applied. Steps are never edited once released; a change is a new
// step at the end of the list.
#include <string>
#include <vector>

#include "server/store/driver.hpp"

namespace quarlo::server {

// Every step's SQL in the words of `dialect`; an empty step does nothing on that backend but is
// counted all the same, so both keep the same version numbers.
std::vector<std::string> migrations(Dialect dialect);

}  // namespace quarlo::server
