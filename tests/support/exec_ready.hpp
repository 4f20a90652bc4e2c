#pragma once
// A program's command line and environment, made ready before a fork. A child forked from a
// process with other threads (the fake edges', the sanitizer's) inherits every lock one of them
// held at that moment, the allocator's among them, and nobody ever releases it there: a setenv
// or a vector's growth in the child can hang it for good. So the child calls `exec()` and no
// other function that allocates.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo::test {

class ExecReady {
 public:
  // `env` is set over this process's environment. A program named without a '/' is looked up
  // in PATH here, as execvp would in the child.
  explicit ExecReady(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {})
      : args_(std::move(args)) {
    if (!args_.empty() && args_[0].find('/') == std::string::npos) args_[0] = inPath(args_[0]);
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || entry.starts_with(k + "=");
      if (!replaced) env_.emplace_back(entry);
    }
    for (auto& a : args_) argv_.push_back(a.data());
    for (auto& e : env_) envp_.push_back(e.data());
    argv_.push_back(nullptr), envp_.push_back(nullptr);
  }
  ExecReady(const ExecReady&) = delete;
  ExecReady& operator=(const ExecReady&) = delete;

  // In the child: becomes the program, or ends with status 127.
  [[noreturn]] void exec() const noexcept {
    if (argv_[0] != nullptr) execve(argv_[0], argv_.data(), envp_.data());
    _exit(127);
  }

 private:
  static std::string inPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const auto end = dirs.find(':');
      const std::string candidate = std::string(dirs.substr(0, end)) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    }
    return name;
  }

  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace quarlo::test
