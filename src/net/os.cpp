#include "net/os.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarlo::net {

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

}  // namespace quarlo::net
