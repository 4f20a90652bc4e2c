// The file calls of the platform layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "net/os.hpp"

namespace quarlo::net {
namespace {

namespace fs = std::filesystem;

class FileCalls : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quarlo-os-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  std::string dir_;
};

TEST_F(FileCalls, AFileUpToTheCapIsReadWhole) {
  const std::string big(200 * 1024 + 7, 'b');  // several reads
  const struct {
    std::string content;
    std::size_t cap;
  } cases[] = {{"", 0}, {"", 10}, {"x", 1}, {"[1,2]\n", 6}, {big, big.size()}, {big, SIZE_MAX}};
  for (const auto& c : cases) {
    const std::string file = write("f", c.content);
    const auto read = readFileCapped(file, c.cap);
    ASSERT_TRUE(read) << c.content.size() << " of " << c.cap << ": " << read.error().text;
    EXPECT_EQ(*read, c.content);
  }
}

TEST_F(FileCalls, AFilePastTheCapIsAnErrorNotACut) {
  const std::string big(200 * 1024, 'b');
  const struct {
    std::string content;
    std::size_t cap;
  } cases[] = {{"x", 0}, {"[1,2]\n", 5}, {big, big.size() - 1}, {big, 1000}};
  for (const auto& c : cases) {
    const std::string file = write("f", c.content);
    const auto read = readFileCapped(file, c.cap);
    ASSERT_FALSE(read) << c.content.size() << " of " << c.cap;
    EXPECT_TRUE(read.error().opened);
    EXPECT_EQ(read.error().text, "read " + file + ": larger than " + std::to_string(c.cap) + " bytes");
  }
}

// A pipe has no size to look at: the cap holds on the bytes as they come.
TEST_F(FileCalls, APipeIsCappedAsItIsRead) {
  for (const std::size_t length : {std::size_t{100'000}, std::size_t{100'001}}) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      const std::string bytes(length, 'p');
      (void)writeAll(ends[1], bytes);
      ::close(ends[1]);
    });
    const auto read = readFileCapped("/proc/self/fd/" + std::to_string(ends[0]), 100'000);
    // The reader may stop before the writer is done; the writer must not block on a full pipe.
    ::close(ends[0]);
    writer.join();
    if (length == 100'000) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(read->size(), length);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().text.ends_with(": larger than 100000 bytes")) << read.error().text;
    }
  }
}

TEST_F(FileCalls, AFailureNamesTheStepAndThePath) {
  const auto missing = readFileCapped(path("missing.json"), 100);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().opened);
  EXPECT_EQ(missing.error().text, "open " + path("missing.json") + ": No such file or directory");

  fs::create_directory(path("dir"));
  const auto directory = readFileCapped(path("dir"), 100);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().opened);
  EXPECT_EQ(directory.error().text, "read " + path("dir") + ": Is a directory");
}

// A process that has ended: a child reaped at once. No process in this namespace has its PID
// now, as a writer in another PID namespace looks from here.
pid_t goneProcess() {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  return gone;
}

// Another process holding the lock on a file, as a writer in another PID namespace would, until
// this goes away.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // so that the test's close is the end of the pipe
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // until the test lets go
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(FileCalls, CleanupRemovesOnlyScratchFilesWhoseLockItCanTake) {
  const std::string gone = std::to_string(goneProcess());
  const std::string mine = std::to_string(getpid());
  const std::string lockedByChild = ".table.csv." + gone + ".0.tmp";
  const std::string lockedHere = ".table.csv." + gone + ".1.tmp";
  const std::string unlocked = ".table.csv." + gone + ".2.tmp";
  const std::string unlockedAlive = ".table.csv." + mine + ".99.tmp";  // a PID in use says nothing
  const std::string otherTable = ".other.csv." + gone + ".0.tmp";
  const std::string notScratch[] = {".table.csv.tmp", ".table.csv." + gone + ".tmp", ".table.csv.x.0.tmp",
                                    "table.csv." + gone + ".0.tmp"};
  for (const auto& name : {lockedByChild, lockedHere, unlocked, unlockedAlive, otherTable}) write(name, "partial");
  for (const auto& name : notScratch) write(name, "not ours");

  const LockHolder child(path(lockedByChild));
  ASSERT_TRUE(child.locked());
  // Another open description of the same file, in this process: a lock is the description's.
  const int held = ::open(path(lockedHere).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  removeAbandonedScratch(path("table.csv"));
  EXPECT_TRUE(fs::exists(path(lockedByChild))) << "a writer elsewhere holds it";
  EXPECT_TRUE(fs::exists(path(lockedHere)));
  EXPECT_FALSE(fs::exists(path(unlocked)));
  EXPECT_FALSE(fs::exists(path(unlockedAlive)));
  EXPECT_TRUE(fs::exists(path(otherTable))) << "another file's scratch waits for its own writer";
  for (const auto& name : notScratch) EXPECT_TRUE(fs::exists(path(name))) << name;

  // Once the lock is let go, the file is abandoned.
  ::close(held);
  removeAbandonedScratch(path("table.csv"));
  EXPECT_FALSE(fs::exists(path(lockedHere)));
  EXPECT_TRUE(fs::exists(path(lockedByChild)));
}

TEST_F(FileCalls, AFileBeingWrittenOutlivesACleanupAndReplacesItsName) {
  write("table.csv", "old");
  auto file = ReplacementFile::create(path("table.csv"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new"));
  removeAbandonedScratch(path("table.csv"));
  ASSERT_TRUE(file->commit());
  std::ifstream in(path("table.csv"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no scratch file stays";
}

// A writer in another PID namespace may have our PID and so our next scratch name.
TEST_F(FileCalls, AScratchNameTakenElsewhereIsPassedOver) {
  std::set<std::string> before;
  {
    auto first = ReplacementFile::create(path("table.csv"));
    ASSERT_TRUE(first);
    for (const auto& e : fs::directory_iterator(dir_)) before.insert(e.path().filename());
  }
  ASSERT_EQ(before.size(), 1u);
  // ".table.csv.<pid>.<n>.tmp": the next few names, as the other writer holds them.
  const std::string name = *before.begin();
  const auto dot = name.rfind('.', name.size() - 5);
  const auto n = std::stoul(name.substr(dot + 1));
  std::vector<std::string> taken;
  for (auto k = n + 1; k <= n + 3; ++k)
    taken.push_back(write(name.substr(0, dot + 1) + std::to_string(k) + ".tmp", "theirs"));
  for (const auto& t : taken) ASSERT_TRUE(fs::exists(t)) << t;

  bool created = false;
  ASSERT_TRUE(writeFileReplacing(path("table.csv"), "ours", created));
  std::ifstream in(path("table.csv"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ours");
  for (const auto& t : taken) {
    std::ifstream other(t);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "theirs") << t;
  }
}

TEST_F(FileCalls, AFileLockHasOneHolderAndGoesWithIt) {
  const std::string lockPath = path("db-scan.lock");
  // Each call opens the file anew, as another process would.
  const auto lock = [&] {
    auto l = FileLock::tryLock(lockPath);
    EXPECT_TRUE(l) << (l ? "" : l.error().step);
    return l ? std::move(l.value()) : std::optional<FileLock>{};
  };
  {
    auto held = lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock());
    // A lock handed on stays held until its last owner goes.
    FileLock moved = std::move(*held);
    held.reset();
    EXPECT_FALSE(lock());
  }
  EXPECT_TRUE(lock());

  auto nowhere = FileLock::tryLock(path("missing/db-scan.lock"));
  ASSERT_FALSE(nowhere);
  EXPECT_STREQ(nowhere.error().step, "open");
  EXPECT_EQ(nowhere.error().error, ENOENT);
}

// The mode of the file at `path`, its permission bits alone.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileCalls, PrivateFilesAreTheOwnersAloneWhateverTheUmask) {
  const mode_t umaskBefore = ::umask(0);  // the most permissive: nothing taken away
  for (const mode_t before : {0644, 0666, 0400, 0600}) {
    SCOPED_TRACE(before);
    const std::string file = write("data-" + std::to_string(before), "x");
    ASSERT_EQ(::chmod(file.c_str(), before), 0);
    EXPECT_TRUE(keepPrivate(file));
    EXPECT_EQ(modeOf(file), 0600u);
  }
  EXPECT_TRUE(keepPrivate(path("missing"))) << "nothing to tighten";
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
  // A lock file: created private, and one left readable by an earlier release tightened.
  const std::string lockPath = path("db-scan.lock");
  EXPECT_TRUE(FileLock::tryLock(lockPath));
  EXPECT_EQ(modeOf(lockPath), 0600u);
  ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0);
  EXPECT_TRUE(FileLock::tryLock(lockPath));
  EXPECT_EQ(modeOf(lockPath), 0600u);
  ::umask(umaskBefore);
}

}  // namespace
}  // namespace quarlo::net
