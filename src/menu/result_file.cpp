#include "menu/result_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <system_error>

namespace quarlo::menu {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "IP地址,端口,回源端口,TLS,数据中心,地区,国家,城市,TCP延迟(ms)";
constexpr std::string_view kSpeedHeader = ",速度(MB/s)";
constexpr std::size_t kWriteBuffer = 4096;
constexpr const char* kDirectory = "./result";

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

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
    std::string_view left = buffer_;
    while (!left.empty() && error_ == 0) {
      const ssize_t n = ::write(fd_, left.data(), left.size());
      if (n < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }

  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  int error_ = 0;
};

void ensureDirectory() {
  struct stat st {};
  if (::stat(kDirectory, &st) != 0 && errno == ENOENT) {
    if (::mkdir(kDirectory, 0777) != 0) {
      std::cout << "创建文件夹失败: mkdir " << kDirectory << ": " << errnoText(errno) << '\n';
      return;
    }
    std::cout << "成功创建./result文件夹\n";
    return;
  }
  // Also when the look-up failed for another reason: the open that follows reports it.
  std::cout << "./result文件夹已存在\n";
}

}  // namespace

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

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

ResultFile ResultFile::write(const std::string& path, std::string_view content) {
  ensureDirectory();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::cout << "open " << path << ": " << errnoText(errno) << '\n';
    return ResultFile();
  }
  BlockWriter writer(fd);
  writer.append(content);
  writer.flush();
  // A short file would look complete to whoever opens it later: say so.
  if (writer.error() != 0) std::cout << "write " << path << ": " << errnoText(writer.error()) << '\n';
  return ResultFile(fd);
}

}  // namespace quarlo::menu
