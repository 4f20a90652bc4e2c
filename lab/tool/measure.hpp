#pragma once
// Measuring helpers for the lab's benchmarks.
#include <string>

namespace quarlo::lab {

// Opens TCP connections to host:port at `rate` a second for `duration` seconds, closing each
// once it is open, and prints the distribution of connect times (and how far beyond `rttMs`).
int connectLoad(const std::string& host, int port, double rate, double duration, double rttMs);

// Runs `command` (null-terminated argv) and prints each line of its standard output prefixed
// with the seconds since the start, then its exit status and peak memory. Returns its status.
int stampLines(char** command);

}  // namespace quarlo::lab
