/*
 * Clears the process's dumpable flag, then warns on the console if the effective user is root.
 */
#include "app/process_guard.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace quolva {

void guard_process(std::ostream& console) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (::geteuid() == 0) {
    console << "Warning > running as root: run Quolva as its packaged user \"quolva\" (systemctl start quolva)\n"
            << std::flush;
  }
}

}  // namespace quolva
