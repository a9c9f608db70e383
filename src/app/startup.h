// Start-up: banner, logs, options, the four checks, the update marker, the web
// password, the web service, then the supervisor loop.
#pragma once

#include "app/settings.h"

namespace quolva {

// The settings read from config/config.cfg; set during start-up, read-only afterwards.
extern Settings settings;

// Runs the whole start-up sequence on the main thread. Returns the process's exit
// status when start-up ends the process (0 after -ver, -help or a failed check, 1
// when a log file cannot be opened); otherwise enters the supervisor loop and never
// returns.
int run(int argc, char** argv);

}  // namespace quolva
