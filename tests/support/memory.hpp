#pragma once
// This process's memory as the kernel counts it, for tests that a reply is not held or buffered.
#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QUARLO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARLO_TEST_ASAN 1
#endif
#endif
#ifdef QUARLO_TEST_ASAN
// The sanitizer runtime's own count (g++ ships the runtime but not this header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// Bytes of the heap in live allocations: what the program holds, not what the allocator keeps
// (AddressSanitizer keeps freed memory in quarantine, which shows in the resident size).
inline std::size_t heapInUseBytes() {
#ifdef QUARLO_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quarlo::test
