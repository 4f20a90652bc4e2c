#include "net/os.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quarlo::net {

namespace {

std::string failedStep(const std::string& what, int e) { return what + ": " + errnoText(e); }

// A name no other writer in this or another process picks at the same moment.
std::string scratchName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

}  // namespace

std::string errnoText(int error) { return std::strerror(error); }

Expected<void, int> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected<int>{errno};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status writeFileReplacing(const std::string& path, std::string_view bytes, bool& created) {
  created = false;
  const std::string scratch = scratchName(path);
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // The texts name the file the user knows; the scratch file never outlives the call.
  if (fd < 0) return fail(failedStep("open " + path, errno));
  created = true;
  std::string failure;
  if (auto written = writeAll(fd, bytes); !written) failure = failedStep("write " + path, written.error());
  // The bytes must be on disk before the rename makes them the file: a crash in between
  // must leave either no file or the whole one.
  else if (::fsync(fd) != 0) failure = failedStep("sync " + path, errno);
  if (::close(fd) != 0 && failure.empty()) failure = failedStep("close " + path, errno);
  if (failure.empty() && ::rename(scratch.c_str(), path.c_str()) != 0) failure = failedStep("rename " + path, errno);
  if (!failure.empty()) {
    ::unlink(scratch.c_str());
    return fail(failure);
  }
  return {};
}

}  // namespace quarlo::net
