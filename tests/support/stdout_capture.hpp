#pragma once
// Captures everything the process writes to standard output (std::cout and stdio alike) at
// the file-descriptor level, for tests of code that prints its messages.
#include <string>

namespace quarlo::test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Restores standard output and returns what was written since construction.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace quarlo::test
