#pragma once
// The ranked results as a CSV file under "./result", one file per filter.
#include <string>
#include <string_view>
#include <vector>

#include "menu/filter.hpp"
#include "model/var.hpp"
#include "net/console.hpp"

namespace quarlo::menu {

// The byte-order mark, then the header and one row per result, every line ending in "\n".
// The speed column is there when any result has a speed above 0.
std::string resultTable(const std::vector<model::Result>& results);

// KB/s as MB/s with two decimals, correctly rounded from the binary value (ties to even).
std::string speedText(double kilobytesPerSecond);

// Replaces `path` with `content` whole (a scratch file renamed over it once written and on disk;
// scratch files of interrupted runs are removed), saying on `console` what failed. The file's
// descriptor, still open, also after a failed write (the old file stays); -1 when it could not be
// opened.
int replaceWhole(const std::string& path, std::string_view content, net::Console& console);

// The open result file. It stays open while the publishing steps run and is closed when this
// goes away.
class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(ResultFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ResultFile& operator=(ResultFile&&) = delete;
  ResultFile(const ResultFile&) = delete;
  ~ResultFile();
  bool isOpen() const { return fd_ >= 0; }

  // Makes sure "./result" exists, then replaces `path` with `content` whole (a scratch file
  // renamed over it once written and on disk; scratch files of interrupted runs are removed),
  // printing what happens. A write failure is reported, keeps the old file and still gives an
  // open file; a failed open is reported and gives a file that is not open (the dialogue then
  // stops).
  static ResultFile write(const std::string& path, std::string_view content, net::Console& console);

 private:
  explicit ResultFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quarlo::menu
