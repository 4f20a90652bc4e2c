#pragma once
// quarlo-server serve: the API on its listeners until SIGTERM or SIGINT.
#include <ostream>
#include <string>
#include <vector>

namespace quarlo::server {

// The exit status: 0 served and stopped, 1 failed to start, 2 the command line was wrong.
int serve(const std::vector<std::string>& args, std::ostream& err);

}  // namespace quarlo::server
