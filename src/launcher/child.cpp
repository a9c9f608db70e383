#include "launcher/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "launcher/events.h"

extern char** environ;

namespace quolva::launcher {
namespace {

constexpr int64_t kVersionWait_ms = 10000;
constexpr std::size_t kVersionOutputLimit_bytes = 64 * 1024;

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Status Child::start(const std::string& path, const std::vector<std::string>& args, Stream in, int out, Stream err) {
  SpawnSetup setup;
  // The launcher blocks the signals it reads from its signalfd and ignores SIGPIPE;
  // the child gets them back at their defaults, or a forwarded SIGTERM would not end
  // it, and SIGQUIT too, as from a terminal. Any other signal ignored when the launcher
  // started (SIGHUP under nohup) stays ignored.
  sigset_t defaults;
  sigset_t none;
  ::sigemptyset(&defaults);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGABRT, SIGPIPE, SIGQUIT}) ::sigaddset(&defaults, sig);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attributes, &none);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (in == Stream::kNull) ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out >= 0) ::posix_spawn_file_actions_adddup2(&setup.actions, out, STDOUT_FILENO);
  if (err == Stream::kNull) ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
      error != 0) {
    status_ = error == ENOENT ? 127 : 126;
    return Error{std::strerror(error), error};
  }
  pid_ = pid;
  status_ = 0;
  return ok_status();
}

bool Child::collect() {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) {
      // Not our child (cannot happen while pid_ is one we started and did not collect).
      pid_ = -1;
      status_ = 255;
      return true;
    }
  }
  if (info.si_pid == 0) return false;
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  pid_ = -1;
  return true;
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::kill_and_collect(Events& events) {
  signal(SIGKILL);
  while (!collect()) events.wait(-1);
}

std::string describe_status(int status) {
  return status > 128 ? "was killed by signal " + std::to_string(status - 128)
                      : "exited with status " + std::to_string(status);
}

std::string program_version(Events& events, const std::string& path) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "";
  UniqueFd reading(ends[0]);
  UniqueFd writing(ends[1]);
  Child probe;
  if (!probe.start(path, {"-ver"}, Child::Stream::kNull, writing.get(), Child::Stream::kNull).ok()) return "";
  writing.reset();

  std::string output;
  bool ended = false;
  const int64_t deadline_ms = boot_clock_ms() + kVersionWait_ms;
  while (reading.valid() || !ended) {
    switch (events.wait(deadline_ms, reading.get())) {
      case Events::Wake::kReadable: {
        char buffer[4096];
        const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) break;
        if (n <= 0) {
          reading.reset();
        } else if (output.size() < kVersionOutputLimit_bytes) {
          output.append(buffer, static_cast<std::size_t>(n));
        }
        break;
      }
      case Events::Wake::kChild:
        ended = probe.collect();
        break;
      case Events::Wake::kStop:
      case Events::Wake::kDeadline:
        probe.kill_and_collect(events);
        return "";
    }
  }
  constexpr std::string_view kPrefix = "Version: ";
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line = std::string_view(output).substr(start, end - start);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    start = end + 1;
  }
  return "";
}

}  // namespace quolva::launcher
