#include "launcher/launcher.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include "launcher/install.h"
#include "launcher/say.h"
#include "launcher/workdir.h"

namespace quolva::launcher {
namespace {

// How long a rejected new version may take to end after SIGTERM.
constexpr int64_t kStopGrace_ms = 10000;
// How often a trial looks for .prgrunok.
constexpr int64_t kRunOkPoll_ms = 200;

}  // namespace

Launcher::Launcher(const Settings& settings, Events& events, std::vector<std::string> daemon_args)
    : settings_(settings), events_(events), daemon_args_(std::move(daemon_args)), installer_(settings_, events_) {}

void Launcher::start_daemon() {
  forwarded_ = false;
  started_at_ms_ = boot_clock_ms();
  if (auto started = daemon_.start(std::string("./") + kProgram, daemon_args_); !started.ok()) {
    say("could not start ./quolva: " + started.error().text);
    return;
  }
  // A stop that came just before the start has not been passed on yet.
  forward_stop();
}

void Launcher::forward_stop() {
  const int sig = events_.stop_signal();
  if (sig != 0 && !forwarded_) {
    daemon_.signal(sig);
    forwarded_ = true;
  }
}

void Launcher::run_to_end() {
  forward_stop();
  while (!daemon_.collect()) {
    if (events_.wait(-1) == Events::Wake::kStop) forward_stop();
  }
}

void Launcher::stop_daemon() {
  daemon_.signal(SIGTERM);
  const int64_t kill_at_ms = boot_clock_ms() + kStopGrace_ms;
  bool killed = false;
  while (!daemon_.collect()) {
    if (events_.wait(killed ? -1 : kill_at_ms) == Events::Wake::kDeadline) {
      daemon_.signal(SIGKILL);
      killed = true;
    }
  }
}

void Launcher::pause(int64_t seconds) {
  const int64_t until_ms = boot_clock_ms() + seconds * 1000;
  while (events_.stop_signal() == 0) {
    if (events_.wait(until_ms) == Events::Wake::kDeadline) return;
  }
}

Launcher::Trial Launcher::run_trial() {
  // A marker from the old version's run must not count for the new one.
  if (auto removed = remove_synced(kRunOk); !removed.ok()) say("could not remove .prgrunok: " + removed.error().text);
  start_daemon();
  const int64_t deadline_ms = started_at_ms_ + settings_.update_wait_s * 1000;
  enum class Outcome { kEnded, kStopped, kTimeUp, kReachedMarket } outcome;
  for (;;) {
    if (daemon_.collect()) {
      outcome = Outcome::kEnded;
      break;
    }
    if (entry_exists(kRunOk)) {
      outcome = Outcome::kReachedMarket;
      break;
    }
    const int64_t now_ms = boot_clock_ms();
    if (now_ms >= deadline_ms) {
      outcome = Outcome::kTimeUp;
      break;
    }
    if (events_.wait(std::min(deadline_ms, now_ms + kRunOkPoll_ms)) == Events::Wake::kStop) {
      outcome = Outcome::kStopped;
      break;
    }
  }
  if (entry_exists(kRunOk)) {
    installer_.end_trial();
    say("the new version has reached market data");
    return Trial::kPassed;
  }
  auto rolled_back = [&](const std::string& why) {
    return installer_.roll_back(why) ? Trial::kRolledBack : Trial::kFatal;
  };
  switch (outcome) {
    case Outcome::kStopped:
      return Trial::kStopped;
    case Outcome::kEnded:
      return rolled_back("The new version " + describe_status(daemon_.status()) + " before reaching market data");
    case Outcome::kTimeUp:
    case Outcome::kReachedMarket:
      break;
  }
  stop_daemon();
  if (events_.stop_signal() != 0) return Trial::kStopped;
  return rolled_back("The new version did not reach market data within " + std::to_string(settings_.update_wait_s) +
                     " s");
}

std::optional<bool> Launcher::resume_left_trial() {
  switch (installer_.take_up_left_trial()) {
    case LeftTrial::kNone:
    case LeftTrial::kRolledBack: return false;
    case LeftTrial::kResume: return true;
    case LeftTrial::kRollbackFailed: return std::nullopt;
  }
  return false;
}

std::optional<int> Launcher::after_daemon_ended(bool& trial, int64_t& delay_s) {
  if (boot_clock_ms() - started_at_ms_ >= settings_.good_run_s * 1000) delay_s = settings_.backoff_start_s;
  switch (daemon_.status()) {
    case 0:
      say("quolva ended with status 0; not starting it again");
      return 0;
    case 9:
      say("quolva asked for a restart; starting it again");
      break;
    case 99:
      say("quolva asked for an update");
      trial = installer_.install_staged();
      break;
    default:
      say("quolva " + describe_status(daemon_.status()) + "; starting it again in " + std::to_string(delay_s) +
          " s");
      pause(delay_s);
      delay_s = std::min(delay_s * 2, settings_.backoff_max_s);
  }
  return std::nullopt;
}

int Launcher::run() {
  if (auto prepared = installer_.prepare_working_directory(); !prepared.ok()) {
    say(prepared.error().text);
    return 2;
  }
  const std::optional<bool> resumed = resume_left_trial();
  if (!resumed) return 2;
  bool trial = *resumed;

  int64_t delay_s = settings_.backoff_start_s;
  while (events_.stop_signal() == 0) {
    if (!trial && installer_.install_packaged_if_newer()) trial = true;
    // A stop that came while the packaged program was asked for its version.
    if (events_.stop_signal() != 0) break;
    if (trial) {
      trial = false;
      switch (run_trial()) {
        case Trial::kPassed:
        case Trial::kStopped:  // the daemon on trial runs on until the stop reaches it below
          break;
        case Trial::kRolledBack:
          // The previous version is back: start that one.
          continue;
        case Trial::kFatal:
          return 2;
      }
    } else {
      start_daemon();
    }
    run_to_end();
    if (events_.stop_signal() != 0) break;
    if (const auto status = after_daemon_ended(trial, delay_s)) return *status;
  }
  // Only a stop signal leaves the loop. If it came while no daemon ran, there is
  // nothing to wait for.
  run_to_end();
  events_.finish_by_stop_signal();
}

}  // namespace quolva::launcher
