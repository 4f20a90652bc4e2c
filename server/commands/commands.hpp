#pragma once
// The quarlo-server command line: "serve", "scan", "import" and "export" of candidates or locations.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace quarlo::server {

// The largest file "import" reads. A candidate file of a million rows is about 100 MiB; anything
// far beyond is a mistake.
inline constexpr std::size_t kMaxImportFile = 512u << 20;

// Runs one command with the arguments after the program name and returns the exit status:
// 0 done, 1 failed, 2 the command line was wrong. Results go to `out`; complaints, the startup
// lines and the access log to `err`.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quarlo::server
