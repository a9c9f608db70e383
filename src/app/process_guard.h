// What the daemon does to its own process at start, before it reads a secret.
#pragma once

#include <ostream>

namespace quolva {

// Makes the process undumpable (no core file, no ptrace by other users' processes),
// since its memory holds the exchange secret; and, when it runs as root, writes a
// warning to `console` that names the packaged user to run it as.
void guard_process(std::ostream& console);

}  // namespace quolva
