#include "net/os.hpp"

#include "net/number.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace quarlo::net {

namespace {

struct ScratchName {
  std::string dir;   // with its final '/', or empty for the working directory
  std::string base;  // the file name the scratch stands in for
};

ScratchName splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// ".<base>.<pid>.<n>.tmp": a name no other writer of this process picks. A writer in another PID
// namespace sharing the directory may have our PID; create() then moves on to the next name.
std::string scratchName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const ScratchName name = splitPath(path);
  return name.dir + "." + name.base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// Closes a descriptor on every way out of the call that opened it.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// How many scratch names create() tries before it gives up.
constexpr int kScratchAttempts = 8;

// Does `file` (a directory entry) look like a scratch file of the name `prefix` stands for,
// ".<base>." followed by "<pid>.<n>.tmp"?
bool isScratchOf(std::string_view file, std::string_view prefix) {
  if (!file.starts_with(prefix) || !file.ends_with(".tmp")) return false;
  const std::string_view rest = file.substr(prefix.size(), file.size() - prefix.size() - 4);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const auto pid = parseInt64(rest.substr(0, dot));
  return pid && *pid > 0 && parseInt64(rest.substr(dot + 1));
}

}  // namespace

std::string errnoText(int error) { return std::strerror(error); }

std::uint64_t openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t raiseOpenFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimit();
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                          : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (target > limit.rlim_cur) {
      limit.rlim_cur = target;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  return openFileLimit();
}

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

Expected<std::string, ReadFailure> readFileCapped(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected<ReadFailure>{{false, "open " + path + ": " + errnoText(errno)}};
  const FdCloser closer{fd};
  const auto tooLarge = [&] {
    return Unexpected<ReadFailure>{{true, "read " + path + ": larger than " + std::to_string(cap) + " bytes"}};
  };
  std::string content;
  // A regular file says its size up front; anything else (a pipe, a device) is counted as read.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > cap) return tooLarge();
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    // One byte past the cap is enough to know the file is too large.
    const std::size_t room = cap - content.size();
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected<ReadFailure>{{true, "read " + path + ": " + errnoText(errno)}};
    }
    if (static_cast<std::size_t>(n) > room) return tooLarge();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

Expected<ReplacementFile, FileFailure> ReplacementFile::create(const std::string& path) {
  FileFailure failure{"open", EEXIST};
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    std::string scratch = scratchName(path);
    const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another namespace's writer with our PID
      return Unexpected<FileFailure>{{"open", errno}};
    }
    // The lock says "being written" to every cleanup, whichever PID namespace it runs in, for as
    // long as the descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // A cleanup that came between the open and the lock holds it and removes the file.
      failure = {"lock", errno};
      if (errno != EWOULDBLOCK) ::unlink(scratch.c_str());
      ::close(fd);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      // A cleanup came and went between the open and the lock.
      failure = {"lock", ENOENT};
      ::close(fd);
      continue;
    }
    ReplacementFile file;
    file.path_ = path;
    file.scratch_ = std::move(scratch);
    file.fd_ = fd;
    return file;
  }
  return Unexpected<FileFailure>{failure};
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)), scratch_(std::move(other.scratch_)), fd_(other.fd_), committed_(other.committed_) {
  other.fd_ = -1;
  other.committed_ = true;
}

ReplacementFile::~ReplacementFile() {
  if (!committed_) ::unlink(scratch_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

Expected<void, FileFailure> ReplacementFile::write(std::string_view bytes) {
  if (auto written = writeAll(fd_, bytes); !written) return Unexpected<FileFailure>{{"write", written.error()}};
  return {};
}

Expected<void, FileFailure> ReplacementFile::commit() {
  // The bytes must be on disk before the rename makes them the file: a crash in between
  // must leave either the old file or the whole new one.
  if (::fsync(fd_) != 0) return Unexpected<FileFailure>{{"sync", errno}};
  if (::rename(scratch_.c_str(), path_.c_str()) != 0) return Unexpected<FileFailure>{{"rename", errno}};
  committed_ = true;
  return {};
}

int ReplacementFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Expected<void, int> keepPrivate(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected<int>{errno};
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0600) return {};
  if (::fchmod(fd, 0600) != 0) return Unexpected<int>{errno};
  return {};
}

Expected<void, int> keepPrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Unexpected<int>{errno};
  }
  const FdCloser closer{fd};
  return keepPrivate(fd);
}

Expected<std::optional<FileLock>, FileFailure> FileLock::tryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected<FileFailure>{{"open", errno}};
  if (auto kept = keepPrivate(fd); !kept) {
    ::close(fd);
    return Unexpected<FileFailure>{{"chmod", kept.error()}};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<FileLock>{};
    return Unexpected<FileFailure>{{"lock", error}};
  }
  return std::optional<FileLock>{FileLock(fd)};
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status writeFileReplacing(const std::string& path, std::string_view bytes, bool& created) {
  created = false;
  // The texts name the file the user knows; the scratch file never outlives the call.
  const auto failed = [&path](const FileFailure& f) {
    return fail(std::string(f.step) + " " + path + ": " + errnoText(f.error));
  };
  auto file = ReplacementFile::create(path);
  if (!file) return failed(file.error());
  created = true;
  if (auto written = file->write(bytes); !written) return failed(written.error());
  if (auto committed = file->commit(); !committed) return failed(committed.error());
  return {};
}

void removeAbandonedScratch(const std::string& path) {
  const ScratchName name = splitPath(path);
  const std::string prefix = "." + name.base + ".";
  DIR* dir = ::opendir(name.dir.empty() ? "." : name.dir.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isScratchOf(entry->d_name, prefix)) continue;
    const std::string scratch = name.dir + entry->d_name;
    const int fd = ::open(scratch.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const FdCloser closer{fd};
    // A writer holds the lock from creating its scratch file until it lets go of it: a file whose
    // lock can be taken has nobody writing it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that is locked: not one its writer renamed away, whose name may since have
    // been given to a new scratch file.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) != 0 || ::lstat(scratch.c_str(), &named) != 0) continue;
    if (locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) continue;
    ::unlink(scratch.c_str());
  }
  ::closedir(dir);
}

}  // namespace quarlo::net
