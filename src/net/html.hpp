#pragma once
// Text inside HTML written by hand.
#include <string>
#include <string_view>

namespace quarlo::net {

// Text safe inside HTML elements and quoted attributes.
std::string escapeHtml(std::string_view text);

}  // namespace quarlo::net
