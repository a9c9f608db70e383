// The launcher: keeps the daemon running in the working directory and installs the
// new versions it stages for itself. What the daemon's exit status makes it do:
//
//   0      stop: a failed start-up check, -ver or -help; starting again cannot help
//   9      start it again at once (the dashboard's restart command)
//   99     install tmp/quolva (and tmp/quolva-update), keeping the running version
//          for a rollback, and start the new version on trial: it has
//          QUOLVA_UPDATE_WAIT_S to write .prgrunok; if it does not, it is stopped
//          (SIGTERM, SIGKILL 10 s later); if it does not or ends first, the previous
//          version is put back and started; if that fails, stop (status 2) rather than
//          run the rejected version
//   other  (a failure or a crash by signal) start it again after a pause that doubles
//          from QUOLVA_BACKOFF_START_S up to QUOLVA_BACKOFF_MAX_S; a run that lasted
//          QUOLVA_GOOD_RUN_S or longer brings the pause back to its start
//
// SIGTERM and SIGINT are passed to the daemon; once it has ended the launcher ends by
// that signal. SIGABRT (systemd's watchdog) stops the daemon as SIGTERM does. Every
// window is measured on CLOCK_BOOTTIME. One thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/child.h"
#include "launcher/events.h"
#include "launcher/install.h"
#include "launcher/settings.h"

namespace quolva::launcher {

class Launcher {
 public:
  // `daemon_args` go to every start of ./quolva unchanged.
  Launcher(const Settings& settings, Events& events, std::vector<std::string> daemon_args);

  // Runs until the daemon ends with 0 (returns 0), a setup error or a failed rollback
  // (returns 2), or a stop signal, by which the launcher then ends.
  int run();

 private:
  enum class Trial {
    kPassed,      // the new version reached market data; it may still run
    kRolledBack,  // the previous version is back in place
    kStopped,     // a stop signal came first: the trial mark stays for the next launcher
    kFatal,       // the previous version could not be put back
  };

  void start_daemon();
  // Waits for the daemon to end, passing a stop signal on to it once.
  void run_to_end();
  void forward_stop();
  Trial run_trial();
  // A trial a killed launcher left: true to go on with it, false for none (or one
  // rolled back), nothing when its rollback failed.
  std::optional<bool> resume_left_trial();
  // What the daemon's exit status asks for: its end (0), a restart, an update on
  // trial, or a restart after a growing pause. Returns the launcher's own status when
  // it ends here.
  std::optional<int> after_daemon_ended(bool& trial, int64_t& delay_s);
  // Ends the daemon on trial: SIGTERM, then SIGKILL once kStopGrace_ms have passed.
  void stop_daemon();
  // Waits `seconds` by the clock; a stop signal cuts it short.
  void pause(int64_t seconds);

  const Settings settings_;
  Events& events_;
  const std::vector<std::string> daemon_args_;
  Installer installer_;
  Child daemon_;
  bool forwarded_ = false;    // the stop signal has been passed to this run of the daemon
  int64_t started_at_ms_ = 0;  // this run's start on the boot clock
};

}  // namespace quolva::launcher
