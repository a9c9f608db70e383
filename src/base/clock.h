// The two clocks in milliseconds: the wall clock since 1970, for the exchange's
// request timestamps and what people read, and the steady clock, for intervals.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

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

// The local date and time of `wall_ms` (ms since 1970) as people read it in the
// logs and on the dashboard: "2027-01-02 07:01:02".
inline std::string local_time_text(int64_t wall_ms) {
  const time_t seconds = static_cast<time_t>(wall_ms / 1000);
  tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(wall_ms) + " ms";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace quolva
