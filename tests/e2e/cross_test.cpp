// The quarlo users take for other machines, in the lab: the arm64 build and the static files run
// under the emulator (the static amd64 file natively) and must find what the native build finds.
// A file not built yet fails with the command that builds it (make test-arm64 builds them all).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lab_run.hpp"

namespace quarlo::e2e {
namespace {

const std::string kSource = QUARLO_SOURCE_DIR;
const std::string kStatic = kSource + "/build/static/quarlo-" QUARLO_VERSION_TEXT "-linux-";

struct Binary {
  const char* name;  // the test's lab name too
  std::string path;
  std::vector<std::string> runner;  // what runs it: nothing, or the emulator
  const char* make;
};

const Binary kBinaries[] = {
    {"x-arm64", kSource + "/build/arm64/quarlo", {"qemu-aarch64-static"}, "make test-cross ARCH=arm64"},
    {"x-static-amd64", kStatic + "amd64", {}, "make static ARCH=amd64"},
    {"x-static-arm64", kStatic + "arm64", {"qemu-aarch64-static"}, "make static ARCH=arm64"},
};

class Cross : public ::testing::TestWithParam<Binary> {};

TEST_P(Cross, UnattendedRunFindsWhatTheLabHolds) {
  REQUIRE_LAB();
  const Binary& binary = GetParam();
  ASSERT_TRUE(std::filesystem::exists(binary.path)) << binary.path << " is not built: " << binary.make;
  std::vector<std::string> command = binary.runner;
  command.insert(command.end(), {binary.path, "-gui=false", "-max", "50"});
  RunOptions options;
  options.limit = std::chrono::seconds(600);
  const auto run = runInLab(binary.name, "lab-selftest", command, options);
  ASSERT_EQ(run.status, 0) << run.out << run.labLog;
  expectRowsMatchTruth(run, run.csv("AS0-0-0.csv"), /*ws*/ false);
  // Discovery asked the lab's name server for the SRV record and the API host (the static
  // files through their own resolver), and needed no DNS over HTTPS.
  EXPECT_GT(countLines(run.log("dns"), "udp 198.18.0.1 type 33 _quarlo-"), 0u) << run.log("dns");
  EXPECT_EQ(countLines(run.out, "使用DoH"), 0u) << run.out;
  EXPECT_EQ(countLines(run.out, "tls: "), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Binaries, Cross, ::testing::ValuesIn(kBinaries), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
}  // namespace quarlo::e2e
