// The data-centre location table and its file "locations.json".
#include "quarlo/locations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "model/forms.hpp"
#include "model/messages.hpp"
#include "net/os.hpp"

namespace quarlo::engine {

namespace {

constexpr const char* kLocationsFile = "locations.json";

std::string failedStep(const std::string& what, int e) { return what + ": " + net::errnoText(e); }

// The table from the file's or the reply's bytes, with the dialogue's words for a failure.
Expected<model::LocationTable> decoded(std::string_view bytes) {
  auto table = model::decodeLocations(bytes);
  if (!table) return fail(std::string(msg::kLocationsUndecodable) + table.error());
  return table;
}

Expected<std::string> readWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(msg::kLocationsUnopenable) + failedStep("open " + std::string(path), errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(std::string(msg::kLocationsUnreadable) + failedStep("read " + std::string(path), e));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

boost::asio::awaitable<Expected<model::LocationTable>> loadLocations(const api::Client& client) {
  co_return co_await loadLocations([&client] { return client.Locations(); }, client.console());
}

boost::asio::awaitable<Expected<model::LocationTable>> loadLocations(const FetchLocations& fetch,
                                                                     net::Console& console) {
  net::removeAbandonedScratch(kLocationsFile);
  struct stat st {};
  // Only a definite "does not exist" means absent; any other answer means a file is there.
  const bool absent = ::stat(kLocationsFile, &st) != 0 && errno == ENOENT;
  if (!absent) {
    console.line(msg::kLocationsPresent);
    auto content = readWholeFile(kLocationsFile);
    if (!content) co_return std::move(content).failure();
    auto table = decoded(*content);
    co_return table;
  }

  console.line(msg::kLocationsAbsent);
  auto fetched = co_await fetch();
  if (!fetched) co_return std::move(fetched).failure();
  auto table = decoded(*fetched);
  if (!table) co_return table;
  // Stored as received, byte for byte, and only whole: a half-written file would be found
  // present by every later run and fail to decode there.
  bool created = false;
  if (auto stored = net::writeFileReplacing(kLocationsFile, *fetched, created); !stored)
    co_return fail(std::string(created ? msg::kLocationsUnwritable : msg::kLocationsUncreatable) + stored.error());
  co_return table;
}

}  // namespace quarlo::engine
