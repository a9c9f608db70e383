/*
 * Stamps a message with the local time and the launcher's prefix, then hands the finished line to
 * standard error as one string.
 */
#include "launcher/say.h"

#include <time.h>
#include <unistd.h>

#include <string>

#include "base/files.h"

namespace quolva::launcher {

void say(std::string_view text) {
  const time_t now = ::time(nullptr);
  tm local{};
  char stamp[32] = "";
  // If the time cannot be converted, the stamp stays empty and the message still goes out.
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line(stamp);
  line += " quolva-launcher: ";
  line += text;
  line += '\n';
  (void)write_all(STDERR_FILENO, line);  // nowhere left to report a failure to
}

}  // namespace quolva::launcher
