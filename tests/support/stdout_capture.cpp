#include "stdout_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quarlo::test {

namespace {
void flushAll() {
  std::cout.flush();
  std::fflush(stdout);
}
}  // namespace

StdoutCapture::StdoutCapture() {
  flushAll();
  char name[] = "/tmp/quarlo-stdout-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) std::abort();
  ::unlink(name);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

std::string StdoutCapture::finish() {
  if (saved_ < 0) return {};
  flushAll();
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string out;
  char buf[4096];
  ::lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(file_);
  file_ = -1;
  return out;
}

StdoutCapture::~StdoutCapture() { finish(); }

}  // namespace quarlo::test
