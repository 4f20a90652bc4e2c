// The executable's option handling: complaints and usage on standard error, exit statuses,
// and nothing at all on standard output (no network activity happens before parsing ends).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "emulator.hpp"

namespace {

struct Run {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Run runQuarlo(const std::string& args) {
  // Test processes run side by side: each needs files of its own.
  const std::string stem = testing::TempDir() + "quarlo_cli_" + std::to_string(getpid());
  const std::string out = stem + "_out", err = stem + "_err";
  std::string cmd;
  for (const auto& word : quarlo::test::commandFor(QUARLO_BINARY)) cmd += "'" + word + "' ";
  cmd += args + " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(cmd.c_str());
  Run run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

TEST(Cli, OptionErrorsExitTwoBeforeAnyOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"-max 0", "invalid value \"0\" for flag -max: must be at least 1"},
      {"-asn word", "invalid value \"word\" for flag -asn: parse error"},
      {"-unknown", "flag provided but not defined: -unknown"},
      {"-port", "flag needs an argument: -port"},
      {"-speedtest 99999999999999999999", "value out of range"},
  };
  for (const auto& [args, complaint] : cases) {
    auto r = runQuarlo(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find(complaint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << args;
  }
}

TEST(Cli, HelpExitsZero) {
  auto r = runQuarlo("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("  -sub-limit int"), std::string::npos);
}

}  // namespace
