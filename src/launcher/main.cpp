// quolva-launcher: keeps the Quolva daemon running in the current working directory
// and installs the new versions it stages for itself (launcher.h says what it does,
// install.h which files it keeps, settings.h what its environment sets).
//
//   quolva-launcher [daemon options...]
//
// Every argument is passed to the daemon unchanged. Exit status: 0 when the daemon
// ended with 0; 2 for a setup error (a bad setting, no program to run) or a rollback
// that failed; death by SIGTERM or SIGINT when one was received.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/events.h"
#include "launcher/launcher.h"
#include "launcher/say.h"
#include "launcher/settings.h"

int main(int argc, char** argv) {
  using namespace quolva::launcher;
  auto settings = settings_from_environment();
  if (!settings.ok()) {
    say(settings.error().text);
    return 2;
  }
  // The daemon tells the operator whether its restart brings it back: it runs under a
  // launcher when its parent is the process this names.
  ::setenv("QUOLVA_LAUNCHER_PID", std::to_string(::getpid()).c_str(), 1);
  Events events;
  if (auto opened = events.open(); !opened.ok()) {
    say(opened.error().text);
    return 2;
  }
  Launcher launcher(settings.value(), events, std::vector<std::string>(argv + 1, argv + argc));
  return launcher.run();
}
