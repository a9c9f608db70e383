// Messages to systemd's notify socket (sd_notify's protocol, written out: a datagram of
// newline-separated assignments to the AF_UNIX socket named by NOTIFY_SOCKET). Without
// NOTIFY_SOCKET every call does nothing, so the program runs the same outside systemd.
//
// Under the launcher the daemon is the unit's child, not its main process; the unit's
// NotifyAccess=all lets its messages count.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/files.h"

namespace quolva {

class ServiceManager {
 public:
  // The socket NOTIFY_SOCKET names ("@name" for the abstract namespace), or none.
  static ServiceManager from_environment();
  // `socket_path` empty: a manager that sends nothing.
  explicit ServiceManager(std::string socket_path);

  bool connected() const { return fd_.valid(); }

  // How often the program's loop should beat: a quarter of the watchdog timeout that
  // WATCHDOG_USEC gives (at least 100 ms), and at most a second.
  std::chrono::milliseconds heartbeat_interval() const { return heartbeat_interval_; }

  // READY=1 with a one-line STATUS: start-up is over (the web console listens and the
  // first market data came).
  void ready(std::string_view status) const;
  // STATUS=: the one line `systemctl status` shows.
  void status(std::string_view status) const;
  // WATCHDOG=1: the trading loop is alive. Sent from that loop itself, never from a timer
  // of its own, so that a loop that hangs stops the pings and systemd restarts the unit.
  void watchdog() const;
  // STOPPING=1 with the reason.
  void stopping(std::string_view status) const;

 private:
  // One datagram; a failed send is ignored (systemd may be restarting; the next
  // ping is as good).
  void send(std::string_view message) const;

  std::string socket_path_;
  UniqueFd fd_;
  std::chrono::milliseconds heartbeat_interval_{1000};
};

}  // namespace quolva
