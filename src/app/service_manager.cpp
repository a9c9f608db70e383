/*
 * Sends state messages to systemd as single datagrams. from_environment picks the socket path and
 * derives the heartbeat interval, the constructor opens a socket only for a usable path, and the
 * public message methods format their text and pass it to send, which does nothing without a
 * socket.
 */
#include "app/service_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

namespace quolva {

namespace {

// A status line has no line feed: it would end the assignment.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

ServiceManager ServiceManager::from_environment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  ServiceManager manager(path ? path : "");
  // Under the launcher WATCHDOG_PID names the launcher, not this process; the unit's
  // NotifyAccess=all makes our pings count all the same, so the pid is not checked.
  if (const char* usec = std::getenv("WATCHDOG_USEC")) {
    char* end = nullptr;
    const long long timeout_us = std::strtoll(usec, &end, 10);
    // Text after the number, zero or a negative value leaves the default interval of one second.
    if (end != usec && *end == '\0' && timeout_us > 0) {
      // Dividing by 4000 turns microseconds into milliseconds and takes a quarter: 2000000 gives
      // 500 ms, while 30000000 gives 7500, cut to 1000.
      manager.heartbeat_interval_ =
          std::clamp(std::chrono::milliseconds(timeout_us / 4000), std::chrono::milliseconds(100),
                     std::chrono::milliseconds(1000));
    }
  }
  return manager;
}

ServiceManager::ServiceManager(std::string socket_path) : socket_path_(std::move(socket_path)) {
  // send copies the path into sun_path without a length check of its own, so this limit must stay.
  if (socket_path_.empty() || socket_path_.size() >= sizeof(sockaddr_un::sun_path)) return;
  if (socket_path_[0] != '/' && socket_path_[0] != '@') return;
  fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void ServiceManager::send(std::string_view message) const {
  if (!fd_.valid()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  // Linux marks an abstract name by a leading zero byte. Such a name is as long as the address
  // length says, so the length below counts just the bytes used.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  (void)::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length);
}

void ServiceManager::ready(std::string_view status) const { send("READY=1\nSTATUS=" + one_line(status)); }

void ServiceManager::status(std::string_view status) const { send("STATUS=" + one_line(status)); }

void ServiceManager::watchdog() const { send("WATCHDOG=1"); }

void ServiceManager::stopping(std::string_view status) const { send("STOPPING=1\nSTATUS=" + one_line(status)); }

}  // namespace quolva
