// The launcher's settings, read from its environment (whole seconds unless noted):
//
//   QUOLVA_UPDATE_WAIT_S     120  how long a new version has to write .prgrunok
//   QUOLVA_BACKOFF_START_S   5    first pause before a restart after a failure
//   QUOLVA_BACKOFF_MAX_S     300  longest pause; under systemd's watchdog (WATCHDOG_USEC,
//                                 in microseconds) at most a quarter of its timeout
//   QUOLVA_GOOD_RUN_S        600  a run at least this long brings the pause back to its start
//   QUOLVA_PACKAGED_PROGRAM  /usr/lib/quolva/quolva  the packaged program; quolva-update
//                                 beside it is the update helper that goes with it
//
// A variable that is unset or empty takes its default.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quolva::launcher {

struct Settings {
  int64_t update_wait_s = 120;
  int64_t backoff_start_s = 5;
  int64_t backoff_max_s = 300;
  int64_t good_run_s = 600;
  std::string packaged_program = "/usr/lib/quolva/quolva";
  std::string packaged_helper = "/usr/lib/quolva/quolva-update";
};

// The settings from the process environment. Fails with a line for the operator
// naming the variable at fault: a value that is not a whole number of seconds above 0
// (leading zeros, signs and blanks included), or a longest pause below the first.
Result<Settings> settings_from_environment();

}  // namespace quolva::launcher
