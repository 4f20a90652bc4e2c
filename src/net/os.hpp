#pragma once
// Small wrappers over the C library's file calls.
#include <string>
#include <string_view>

#include "net/expected.hpp"

namespace quarlo::net {

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int error);

// Writes every byte to `fd`, going on after short writes and interruptions. The error is the
// errno value of the write that failed.
Expected<void, int> writeAll(int fd, std::string_view bytes);

// Replaces `path` with `bytes` so that no reader ever sees a partial file: the bytes go to a
// fresh file in the same directory (mode 0666 less the umask), reach the disk, and are renamed
// over `path`. On failure the fresh file is removed and `path` is untouched. The error names
// the step, and `created` says whether the fresh file had been created (the failure came later).
Status writeFileReplacing(const std::string& path, std::string_view bytes, bool& created);

}  // namespace quarlo::net
