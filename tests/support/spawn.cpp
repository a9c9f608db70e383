/*
 * Builds everything a child process needs in the parent, then forks, points the child's streams at
 * their targets and executes the program. The parent keeps only the pid and the read ends of the
 * pipes, which read_line takes a line at a time and stop_child's caller pairs with the pid. A true
 * result from spawn means that the fork worked: a program that cannot be executed shows up later
 * as exit status 127, and a work directory that cannot be entered as 126. The test emulator's
 * variable is read from the environment at each call.
 */
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

namespace {

// Call this straight after the failing call, since any later library call may change errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Resets the variable to -1, so closing it a second time does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor the child's stream gets, or -1 to keep ours; for a pipe, `read_end`
// gets the parent's side.
bool open_target(Output to, const std::string& file, int& child_fd, int& read_end, std::string& error) {
  // Each descriptor is opened close-on-exec, so the originals vanish when the program starts,
  // while the copies that dup2 makes stay open. A write end left open in some other program would
  // keep the pipe's reader from ever seeing the end of the output.
  switch (to) {
    case Output::kInherit: child_fd = -1; return true;
    case Output::kDiscard: child_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC); break;
    // Stdout and stderr may each open the same file here; O_APPEND puts each write at the current
    // end, so neither overwrites the other.
    case Output::kFile: child_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); break;
    case Output::kPipe: {
      int ends[2];
      // The comma expression stores the reason and then returns false.
      if (::pipe2(ends, O_CLOEXEC) != 0) return error = errno_text("pipe"), false;
      read_end = ends[0];
      child_fd = ends[1];
      return true;
    }
  }
  if (child_fd < 0) return error = errno_text(("cannot open " + (to == Output::kFile ? file : "/dev/null")).c_str()), false;
  return true;
}

}  // namespace

std::chrono::milliseconds for_programs(std::chrono::milliseconds limit) {
  return std::getenv("QUOLVA_TEST_EMULATOR") != nullptr ? limit * 3 : limit;
}

bool spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Child& child, std::string& error) {
  // A cross-built test runs its programs under the emulator it names, such as
  // "qemu-arm -L /path/to/sysroot" (words split at blanks).
  std::vector<std::string> words;
  if (const char* emulator = std::getenv("QUOLVA_TEST_EMULATOR"); emulator != nullptr) {
    std::istringstream in(emulator);
    for (std::string word; in >> word;) words.push_back(word);
  }
  // From here `words` must not grow or change: c_argv points into its strings. With the emulator
  // set to "emu -x" and argv {"prog", "a"}, the child gets emu, -x, prog, a.
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> c_argv;
  for (std::string& word : words) c_argv.push_back(word.data());
  c_argv.push_back(nullptr);
  std::vector<std::string> environment = options.extra_environment;
  std::vector<char*> c_env;
  for (char** entry = environ; *entry != nullptr; ++entry) c_env.push_back(*entry);
  for (std::string& entry : environment) c_env.push_back(entry.data());
  c_env.push_back(nullptr);
  if (options.stdout_to == Output::kFile || options.stderr_to == Output::kFile) {
    // Truncated once here; both streams then append to it.
    const int fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return error = errno_text(("cannot open " + options.output_file).c_str()), false;
    ::close(fd);
  }

  // Filled aside and copied to `child` only after a successful fork, so a failure leaves the
  // caller's `child` as it was.
  Child made;
  int out = -1, err = -1;
  // When the second call fails, the first may already have opened a file or both ends of a pipe,
  // hence the closing below.
  if (!open_target(options.stdout_to, options.output_file, out, made.stdout_fd, error) ||
      !open_target(options.stderr_to, options.output_file, err, made.stderr_fd, error)) {
    close_fd(out);
    close_fd(made.stdout_fd);
    return false;
  }
  // Taken before the fork, so the child can tell whether its parent is still the one that started
  // it.
  const pid_t parent = ::getpid();
  const char* work_dir = options.work_dir.empty() ? nullptr : options.work_dir.c_str();
  made.pid = ::fork();
  if (made.pid == 0) {
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If it died between the fork
      // and that call, the child already has another parent and leaves here.
      if (::getppid() != parent) ::_exit(127);
    }
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    if (work_dir != nullptr && ::chdir(work_dir) != 0) ::_exit(126);
    ::execve(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  // The closes below may overwrite errno, so fork's own reason is kept for the message.
  const int fork_errno = errno;
  // The parent must drop its copies of the write ends, or reading the pipe would never reach its
  // end after the child exits.
  close_fd(out);
  close_fd(err);
  if (made.pid < 0) {
    close_fd(made.stdout_fd);
    close_fd(made.stderr_fd);
    errno = fork_errno;
    return error = errno_text("fork"), false;
  }
  child = made;
  return true;
}

// Reads one byte at a time, so nothing past the line end is taken and the next call goes on from
// there. The timeout covers the whole line, not each byte. On false, `line` may hold the part that
// had arrived.
bool read_line(int fd, std::string& line, std::chrono::milliseconds timeout) {
  line.clear();
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137. A status that is neither an exit nor a
// death by signal gives nullopt.
std::optional<int> exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return std::nullopt;
}

std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace) {
  // kill() takes 0 and negative numbers as process groups or as every process it may signal, so an
  // unset pid of -1 must stop here.
  if (pid <= 0) return std::nullopt;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // Looks every 5 ms, so a child that ends early does not cost the full grace. With a grace of
  // zero the loop is skipped and SIGKILL follows at once.
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_status(status);
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // This wait has no time limit; it relies on SIGKILL, which a process cannot catch or ignore.
  if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
  return exit_status(status);
}

}  // namespace testing_support
