#include "menu/result_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "model/csv.hpp"
#include "model/messages.hpp"
#include "net/os.hpp"

namespace quarlo::menu {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "IP地址,端口,回源端口,TLS,数据中心,地区,国家,城市,TCP延迟(ms)";
constexpr std::string_view kSpeedHeader = ",速度(MB/s)";
constexpr std::size_t kWriteBuffer = 4096;
constexpr const char* kDirectory = "./result";

using model::csvField;
using net::errnoText;

// Collects the output in blocks of kWriteBuffer bytes; the first failed write is kept and
// nothing more is written after it.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }

  void append(std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), kWriteBuffer - buffer_.size());
      buffer_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buffer_.size() == kWriteBuffer) flush();
    }
  }

  void flush() {
    if (error_ == 0)
      if (auto written = net::writeAll(fd_, buffer_); !written) error_ = written.error();
    buffer_.clear();
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

void ensureDirectory(net::Console& console) {
  struct stat st {};
  if (::stat(kDirectory, &st) != 0 && errno == ENOENT) {
    if (::mkdir(kDirectory, 0777) != 0) {
      console.line(std::string(msg::kMkdirFailed) + kDirectory + ": " + errnoText(errno));
      return;
    }
    console.line(msg::kResultDirCreated);
    return;
  }
  // Also when the look-up failed for another reason: the open that follows reports it.
  console.line(msg::kResultDirExists);
}

}  // namespace

std::string speedText(double kilobytesPerSecond) {
  // Scaling by a power of two is exact, so the rounding below sees the true binary value.
  const double mb = kilobytesPerSecond * (1.0 / 1024);
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, mb, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string resultTable(const std::vector<model::Result>& results) {
  bool withSpeed = false;
  for (const auto& r : results) withSpeed = withSpeed || r.DownloadSpeed > 0;
  std::string out(kBom);
  out += kHeader;
  if (withSpeed) out += kSpeedHeader;
  out += '\n';
  for (const auto& r : results) {
    out += csvField(r.Ip) + ',' + std::to_string(r.Port) + ',' + std::to_string(r.SourcePort) + ',' +
           (r.TLS ? "true" : "false") + ',' + csvField(r.DataCenter) + ',' + csvField(r.Region) + ',' +
           csvField(r.Country) + ',' + csvField(r.City) + ',' + std::to_string(r.TcpDuration / 1'000'000);
    if (withSpeed) out += ',' + speedText(r.DownloadSpeed);
    out += '\n';
  }
  return out;
}

ResultFile::~ResultFile() {
  if (fd_ >= 0) ::close(fd_);
}

int replaceWhole(const std::string& path, std::string_view content, net::Console& console) {
  net::removeAbandonedScratch(path);
  // The content goes to a scratch file that replaces the old one only when it is whole: an
  // interrupted run or a full disk never costs the previous file.
  auto file = net::ReplacementFile::create(path);
  if (!file) {
    // The name holds the IATA code, which came from the server.
    console.peerLine("open ", path + ": " + errnoText(file.error().error));
    return -1;
  }
  BlockWriter writer(file->fd());
  writer.append(content);
  writer.flush();
  int failed = writer.error();
  if (failed == 0)
    if (auto committed = file->commit(); !committed) failed = committed.error().error;
  // Say so when the file could not be written whole; the old file, if any, stays.
  if (failed != 0) console.peerLine("write ", path + ": " + errnoText(failed));
  return file->release();
}

ResultFile ResultFile::write(const std::string& path, std::string_view content, net::Console& console) {
  ensureDirectory(console);
  return ResultFile(replaceWhole(path, content, console));
}

}  // namespace quarlo::menu
