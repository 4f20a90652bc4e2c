#pragma once
// How the catalogues are shown before the user chooses a filter.
#include <string>

#include "menu/filter.hpp"

namespace quarlo::menu {

// The three headed sections: ASNs sorted, five per line; ports sorted, seven positions per
// line with the 0 entries left out; IATA codes in the order the server sent them, eight per line.
std::string catalogueText(const Catalogues& catalogues);

}  // namespace quarlo::menu
