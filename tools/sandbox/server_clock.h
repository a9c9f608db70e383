// The exchange's clock: the box's wall clock moved by an offset the control API
// sets, so that a client's last reading of the server time can go stale (and its
// signed requests meet -1021) when a test wants it. Thread-safe.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/mutex.h"

namespace sandbox {

class ServerClock {
 public:
  // Milliseconds since 1970 as the exchange's serverTime gives them.
  int64_t now_ms() {
    quolva::MutexLock lock(mutex_);
    return quolva::wall_clock_ms() + offset_ms_;
  }
  // Runs the server's clock `offset_ms` ahead of the box's (behind when negative).
  void set_offset_ms(int64_t offset_ms) {
    quolva::MutexLock lock(mutex_);
    offset_ms_ = offset_ms;
  }

 private:
  // A mutex rather than an atomic: a 64-bit atomic needs libatomic on 32-bit ARM.
  quolva::Mutex mutex_;
  int64_t offset_ms_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sandbox
