#pragma once
// Tests that compare times are written for a native run. Under the emulator every step takes
// several times longer, and a fresh process first translates its code: such tests stretch their
// delays and bounds alike, so the order of events they check stays the same.
#include <chrono>

namespace quarlo::test {

#ifdef QUARLO_TEST_TIME_SCALE
inline constexpr int kTimeScale = QUARLO_TEST_TIME_SCALE;  // a cross build's, under the emulator
#else
inline constexpr int kTimeScale = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace quarlo::test
