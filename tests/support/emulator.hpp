#pragma once
// How a test starts a program of this build: directly, or in a cross build through the emulator
// its tests run under, as the build machine has no binfmt handler to start a foreign program.
#include <string>
#include <vector>

namespace quarlo::test {

inline std::vector<std::string> commandFor(const std::string& program) {
#ifdef QUARLO_EMULATOR
  return {QUARLO_EMULATOR, program};
#else
  return {program};
#endif
}

}  // namespace quarlo::test
