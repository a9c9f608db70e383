// The two clocks in milliseconds: the wall clock since 1970, for the exchange's
// request timestamps and what people read, and the steady clock, for intervals.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace quolva {

// Read with clock_gettime in our own code rather than through std::chrono's
// system_clock: on a 32-bit box our build asks for a 64-bit time_t, so this is the
// 64-bit call, while the C++ library there was built with a 32-bit time_t and its
// system_clock fails from January 2038.
inline int64_t wall_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The steady clock: it never jumps with the wall clock. Only differences of its
// readings mean anything.
inline int64_t steady_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quolva
