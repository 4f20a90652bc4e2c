#pragma once
// A console on a string, so a test reads what the code under test printed.
#include <sstream>
#include <string>

#include "net/console.hpp"

namespace quarlo::test {

struct CapturedConsole {
  std::ostringstream out;
  net::Console console{out};

  // What was printed since the last call.
  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

}  // namespace quarlo::test
