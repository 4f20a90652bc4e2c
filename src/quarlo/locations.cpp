// The data-centre location table and its file "locations.json".
#include "quarlo/locations.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "api/exchange.hpp"
#include "model/forms.hpp"
#include "model/messages.hpp"
#include "net/os.hpp"

namespace quarlo::engine {

namespace {

constexpr const char* kLocationsFile = "locations.json";

// The file holds a locations reply as received, so it may be as large as any reply.
constexpr std::size_t kLocationsFileCap = api::kApiReplyCap;

// The table from the file's or the reply's bytes, with the dialogue's words for a failure.
Expected<model::LocationTable> decoded(std::string_view bytes) {
  auto table = model::decodeLocations(bytes);
  if (!table) return fail(std::string(msg::kLocationsUndecodable) + table.error());
  return table;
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
    auto content = net::readFileCapped(kLocationsFile, kLocationsFileCap);
    if (!content)
      co_return fail(std::string(content.error().opened ? msg::kLocationsUnreadable : msg::kLocationsUnopenable) +
                     content.error().text);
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
