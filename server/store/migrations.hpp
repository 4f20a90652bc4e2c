#pragma once
// The schema of each backend, as the steps that build it: a database at schema version N has
// had the first N steps applied. Steps are never edited once released; a change is a new step
// at the end of both lists.
#include <span>

namespace quarlo::server {

std::span<const char* const> sqliteMigrations();
std::span<const char* const> postgresMigrations();

}  // namespace quarlo::server
