#pragma once
// Small wrappers over the C library's file calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::net {

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int error);

// Writes every byte to `fd`, going on after short writes and interruptions. The error is the
// errno value of the write that failed.
Expected<void, int> writeAll(int fd, std::string_view bytes);

// The soft limit on open descriptors (very large when unlimited).
std::uint64_t openFileLimit();
// Raises the soft limit on open descriptors toward `wanted`, never past the hard limit, and
// gives the soft limit in force afterwards.
std::uint64_t raiseOpenFileLimit(std::uint64_t wanted);

// A file that could not be read whole. The text names the step and the path: "open PATH: No
// such file or directory", "read PATH: Is a directory", "read PATH: larger than N bytes".
struct ReadFailure {
  bool opened = false;  // the open succeeded: the read failed or passed the cap
  std::string text;
};

// The whole content of `path`. A file holding more than `cap` bytes is an error, never cut short.
Expected<std::string, ReadFailure> readFileCapped(const std::string& path, std::size_t cap);

// Makes an open file readable and writable by its owner alone (mode 0600), whatever the umask
// gave it when it was created or whatever mode it had before; a file another user owns is left as
// it is. The error is the errno value of the call that failed.
Expected<void, int> keepPrivate(int fd);
// The same for the file at `path`, when there is one: a missing file is no error.
Expected<void, int> keepPrivate(const std::string& path);

// A failed file call: which step ("open", "lock", "write", "sync", "rename") and its errno value.
struct FileFailure {
  const char* step = "";
  int error = 0;
};

// A fresh file that takes the place of `path` only when it is complete: it is created empty
// beside `path` under a scratch name (mode 0666 less the umask), written, and renamed over
// `path` by commit() once its bytes have reached the disk. A rename replaces a symbolic link
// planted at `path` instead of following it. Until committed the scratch file is removed when
// this goes away; the descriptor is closed then too, unless it was released. The descriptor
// holds an exclusive flock() on the file while it is open, which keeps removeAbandonedScratch
// away from it. The failure step is "open" or "lock".
class ReplacementFile {
 public:
  static Expected<ReplacementFile, FileFailure> create(const std::string& path);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();

  int fd() const { return fd_; }
  Expected<void, FileFailure> write(std::string_view bytes);
  Expected<void, FileFailure> commit();
  // The open descriptor, now the caller's to close.
  int release();

 private:
  ReplacementFile() = default;
  std::string path_, scratch_;
  int fd_ = -1;
  bool committed_ = false;
};

// An exclusive flock() on `path`, created private (keepPrivate) when missing and never
// removed. The kernel drops the lock when this goes away or the process ends, however it ends,
// so a killed holder leaves no stale lock. The file is opened for reading alone: a lock file
// another user created stays usable. The failure step is "open", "chmod" or "lock".
class FileLock {
 public:
  // The lock, or nothing while another holder has it.
  static Expected<std::optional<FileLock>, FileFailure> tryLock(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the scratch files of `path` that a writer left behind when it ended before its
// rename (an interrupted run). Those of writers still running, in this PID namespace or another
// sharing the directory, are left alone: their lock is held.
void removeAbandonedScratch(const std::string& path);

// Replaces `path` with `bytes` so that no reader ever sees a partial file: the bytes go to a
// fresh file in the same directory (mode 0666 less the umask), reach the disk, and are renamed
// over `path`. On failure the fresh file is removed and `path` is untouched. The error names
// the step, and `created` says whether the fresh file had been created (the failure came later).
Status writeFileReplacing(const std::string& path, std::string_view bytes, bool& created);

}  // namespace quarlo::net
