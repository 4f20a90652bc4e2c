#pragma once
// After a scan: the data centres it found that the location table in use lacks. Their rows would
// show the tool no city or country, so the operator is told which codes to add.
#include "net/console.hpp"
#include "server/store/store.hpp"

namespace quarlo::server {

// Reads the catalogue as stored and prints one line naming each code its candidates carry that
// the table in use lacks, with how many candidates carry it; nothing when the table has them all.
void reportUnlocated(Store& store, net::Console& console);

}  // namespace quarlo::server
