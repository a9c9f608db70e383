#include "launcher/events.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/say.h"

namespace quolva::launcher {
namespace {

sigset_t handled_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGABRT}) ::sigaddset(&set, sig);
  return set;
}

}  // namespace

int64_t boot_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

Status Events::open() {
  const sigset_t set = handled_signals();
  // A signal ignored since the launcher's start would never reach the signalfd (and an
  // ignored SIGCHLD would have the kernel collect the daemon itself).
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGABRT}) ::signal(sig, SIG_DFL);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
    return Error{std::string("cannot block signals: ") + std::strerror(errno)};
  }
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.valid()) return Error{std::string("cannot open a signalfd: ") + std::strerror(errno)};
  timer_.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer_.valid()) return Error{std::string("cannot open a CLOCK_BOOTTIME timer: ") + std::strerror(errno)};
  // A launcher whose standard error has gone (a closed terminal) keeps running.
  ::signal(SIGPIPE, SIG_IGN);
  return ok_status();
}

bool Events::read_signals() {
  bool stop = false;
  signalfd_siginfo info{};
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    switch (info.ssi_signo) {
      case SIGCHLD:
        child_changed_ = true;
        break;
      case SIGABRT:
        // The daemon is stopped as by SIGTERM (and killed if it does not end), so that a
        // hung daemon is not left running.
        say("received SIGABRT from the service manager watchdog: the daemon stopped answering");
        stop_signal_ = SIGTERM;
        stop = true;
        break;
      default:
        stop_signal_ = static_cast<int>(info.ssi_signo);
        stop = true;
    }
  }
  return stop;
}

int Events::stop_signal() {
  read_signals();
  return stop_signal_;
}

Events::Wake Events::wait(int64_t deadline_ms, int fd) {
  if (deadline_ms >= 0) {
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    at.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
    // An absolute time already past fires at once; a zero one would disarm the timer.
    if (deadline_ms == 0) at.it_value.tv_nsec = 1;
    ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr);
  }
  for (;;) {
    if (read_signals()) return Wake::kStop;
    if (child_changed_) {
      child_changed_ = false;
      return Wake::kChild;
    }
    if (deadline_ms >= 0 && boot_clock_ms() >= deadline_ms) return Wake::kDeadline;
    pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 3 : (deadline_ms >= 0 ? 2 : 1);
    if (::poll(fds, count, -1) < 0 && errno != EINTR) {
      // Nothing sensible is left but to try again; a short pause keeps it from spinning.
      ::usleep(100000);
      continue;
    }
    if (count == 3 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (read_signals()) return Wake::kStop;
      return Wake::kReadable;
    }
    uint64_t expirations = 0;
    if (fds[1].revents != 0) (void)!::read(timer_.get(), &expirations, sizeof expirations);
  }
}

void Events::finish_by_stop_signal() {
  const int sig = stop_signal_ != 0 ? stop_signal_ : SIGTERM;
  say(std::string("received SIG") + (sig == SIGINT ? "INT" : "TERM") + "; stopping");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::_Exit(128 + sig);  // not reached: the signal ends the process once unblocked
}

}  // namespace quolva::launcher
