// The file calls of the platform layer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace quarlo::net
