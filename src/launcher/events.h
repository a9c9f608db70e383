// What the launcher waits on: the signals it acts on, read through a signalfd, and a
// timer on CLOCK_BOOTTIME, the clock of every window and pause. That clock does not
// jump when the box sets its time at boot, and it goes on while the launcher is held
// up (a loaded box) or the box sleeps, so a window ends when its time has passed.
// One thread only: the launcher has no other.
#pragma once

#include <cstdint>

#include "base/files.h"
#include "base/result.h"

namespace quolva::launcher {

// Milliseconds on CLOCK_BOOTTIME.
int64_t boot_clock_ms();

class Events {
 public:
  enum class Wake {
    kChild,     // a child process ended (or changed state): try to collect it
    kStop,      // a stop signal arrived; stop_signal() says which
    kDeadline,  // the boot clock reached the deadline
    kReadable,  // the descriptor given has data or its end
  };

  // Blocks SIGCHLD, SIGTERM, SIGINT and SIGABRT in the launcher (children start with
  // none blocked) and opens the descriptors. Fails with the reason.
  Status open();

  // Waits until one of the wakes above. `deadline_ms` -1 has none; `fd` -1 is none.
  // A child that ended before the call, or a stop that came before it, wakes it at
  // once. SIGABRT, what systemd's watchdog sends when the daemon stopped pinging it,
  // is logged and counts as SIGTERM.
  Wake wait(int64_t deadline_ms, int fd = -1);

  // SIGTERM or SIGINT once one has been received (the last one), 0 before. Reads the
  // signals that came since the last wait first.
  int stop_signal();

  // Ends the launcher by the stop signal received, which is what a service manager
  // expects of a clean stop: "received SIGTERM; stopping".
  [[noreturn]] void finish_by_stop_signal();

 private:
  // Reads every pending signal without waiting; true when one was a stop.
  bool read_signals();

  UniqueFd signals_;
  UniqueFd timer_;
  int stop_signal_ = 0;
  bool child_changed_ = false;  // a SIGCHLD read but not yet reported by wait()
};

}  // namespace quolva::launcher
