/*
 * Runs a program as a child process and reports its output line by line. ReplayProcess::start sets
 * up a pipe, spawns the program and hands the read end to a thread running read_output, which
 * calls the two callbacks. cancel kills the child's process group, and the destructor cancels,
 * joins the thread and closes the pipe. The thread and cancel share ended_ under reap_mutex_, so
 * that no signal goes to a process id already collected.
 */
#include "app/replay_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/spawn_parts.h"

extern char** environ;

namespace quolva {

std::string own_program_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("./quolva") : self.string();
}

Result<std::unique_ptr<ReplayProcess>> ReplayProcess::start(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::function<void(std::string_view line)> on_line,
                                                            std::function<void(int status)> on_end) {
  int ends[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; the copy made on
  // standard output below does not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error{std::string("pipe for a replay: ") + std::strerror(errno)};
  SpawnParts parts;
  posix_spawn_file_actions_addopen(&parts.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&parts.actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&parts.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing the daemon holds open (the console's sockets, the logs) reaches it.
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, STDERR_FILENO + 1);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&parts.attributes, &signals);
  // An ignored signal stays ignored across exec, so all are set back to their defaults.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&parts.attributes, &signals);
  sched_param idle{};
  posix_spawnattr_setschedpolicy(&parts.attributes, SCHED_IDLE);
  posix_spawnattr_setschedparam(&parts.attributes, &idle);
  // A process group of its own: an end takes whatever it started with it.
  posix_spawnattr_setpgroup(&parts.attributes, 0);
  posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number itself. The write end is closed next in either case, or the reader
  // would never see the output end.
  const int failed = ::posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv.data(), environ);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    return Error{"a replay cannot be started (" + program + "): " + std::strerror(failed)};
  }
  std::unique_ptr<ReplayProcess> process(new ReplayProcess(pid, ends[0]));
  process->reader_ = std::thread(&ReplayProcess::read_output, process.get(), std::move(on_line), std::move(on_end));
  return process;
}

// Must not run on the reader thread, so not from a callback: the thread would join itself.
ReplayProcess::~ReplayProcess() {
  cancel();
  reader_.join();
  ::close(output_fd_);
}

void ReplayProcess::cancel() {
  std::lock_guard lock(reap_mutex_);
  // The minus sign addresses the whole group. Once the child is collected its id may be reused, so
  // ended_ stops the signal.
  if (!ended_) ::kill(-pid_, SIGKILL);
}

void ReplayProcess::read_output(std::function<void(std::string_view)> on_line, std::function<void(int)> on_end) {
  std::string pending;
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(output_fd_, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(block, static_cast<size_t>(got));
    size_t start = 0, end;
    while ((end = pending.find('\n', start)) != std::string::npos) {
      // The view points into pending and holds only during the call.
      if (on_line) on_line(std::string_view(pending).substr(start, std::min(end - start, kMaxLine_bytes)));
      start = end + 1;
    }
    pending.erase(0, start);
    // A line that never ends is cut, so the process cannot fill the daemon's memory.
    if (pending.size() > kMaxLine_bytes) pending.clear();
  }
  // Waited for without collecting it, so a kill meanwhile still names this process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // The child has already ended, so the lock is held briefly. Collecting it and setting ended_
    // must look like one step to cancel.
    std::lock_guard lock(reap_mutex_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  // A child killed by SIGKILL, signal 9, gives 137.
  if (on_end) on_end(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
}

}  // namespace quolva
