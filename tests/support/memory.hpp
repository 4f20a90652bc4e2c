#pragma once
// This process's memory as the kernel counts it, for tests that a reply is not held or buffered.
#include <fstream>
#include <string>

namespace quarlo::test {

// A field of /proc/self/status in KiB, 0 when absent.
inline long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

inline long residentKiB() { return statusKiB("VmRSS"); }

// The most the process held since the last resetPeakResident(): a buffer that grew and was
// given back to the system before the call under test returned still shows here.
inline long peakResidentKiB() { return statusKiB("VmHWM"); }
inline bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace quarlo::test
