// The data-centre location table and its file "locations.json".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "api/api.hpp"
#include "net/json.hpp"
#include "quarlo/engine.hpp"

namespace quarlo::engine {

namespace {

constexpr const char* kLocationsFile = "locations.json";

std::string errnoText(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// A name no other writer in this or another process picks at the same moment.
std::string scratchName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Writes all bytes, going on after short writes and interruptions.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Err decodeLocations(std::string_view body, LocationTable& out) {
  namespace json = net::json;
  json::bj::value doc;
  if (Err e = json::parse(body, doc)) return e;
  std::vector<location> list;
  if (Err e = json::decodeArray(doc, list, [](const json::bj::value& v, location& l) {
        return json::Fields()
            .add("iata", l.Iata)
            .add("lat", l.Lat)
            .add("lon", l.Lon)
            .add("cca2", l.Cca2)
            .add("region", l.Region)
            .add("city", l.City)
            .decode(v);
      }))
    return e;
  LocationTable table;
  for (auto& l : list) {
    std::string key = l.Iata;
    table.insert_or_assign(std::move(key), std::move(l));
  }
  out = std::move(table);
  return std::nullopt;
}

Err writeFileReplacing(const std::string& path, std::string_view bytes, bool& created) {
  created = false;
  const std::string scratch = scratchName(path);
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // The texts name the file the user knows; the scratch file never outlives the call.
  if (fd < 0) return fail(errnoText("open " + path, errno));
  created = true;
  std::string failure;
  if (!writeAll(fd, bytes)) failure = errnoText("write " + path, errno);
  // The bytes must be on disk before the rename makes them the file: a crash in between
  // must leave either no file or the whole one.
  else if (::fsync(fd) != 0) failure = errnoText("sync " + path, errno);
  if (::close(fd) != 0 && failure.empty()) failure = errnoText("close " + path, errno);
  if (failure.empty() && ::rename(scratch.c_str(), path.c_str()) != 0) failure = errnoText("rename " + path, errno);
  if (!failure.empty()) {
    ::unlink(scratch.c_str());
    return fail(failure);
  }
  return std::nullopt;
}

asio::awaitable<Outcome<LocationTable>> loadLocations() {
  Outcome<LocationTable> out;
  struct stat st {};
  // Only a definite "does not exist" means absent; any other answer means a file is there.
  const bool absent = ::stat(kLocationsFile, &st) != 0 && errno == ENOENT;
  if (absent) {
    std::cout << "本地 locations.json 不存在\n正在从后端下载 locations.json" << std::endl;
    auto fetched = co_await api::Locations();
    if (fetched.err) {
      out.err = fetched.err;
      co_return out;
    }
    if (Err e = decodeLocations(fetched.value, out.value)) {
      out.value.clear();
      out.err = "无法解析JSON: " + *e;
      co_return out;
    }
    // Stored as received, byte for byte, and only whole: a half-written file would be found
    // present by every later run and fail to decode there.
    bool created = false;
    if (Err e = writeFileReplacing(kLocationsFile, fetched.value, created)) {
      out.value.clear();
      out.err = (created ? "无法写入文件: " : "无法创建文件: ") + *e;
    }
    co_return out;
  }

  std::cout << "本地 locations.json 已存在,无需重新下载" << std::endl;
  const int fd = ::open(kLocationsFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = "无法打开文件: " + errnoText("open " + std::string(kLocationsFile), errno);
    co_return out;
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = "无法读取文件: " + errnoText("read " + std::string(kLocationsFile), errno);
      ::close(fd);
      co_return out;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (Err e = decodeLocations(content, out.value)) {
    out.value.clear();
    out.err = "无法解析JSON: " + *e;
  }
  co_return out;
}

}  // namespace quarlo::engine
