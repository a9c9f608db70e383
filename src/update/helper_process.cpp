#include "update/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/spawn_parts.h"

namespace quolva::update {
namespace {

// How often a waiting run looks at the stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(200);

constexpr const char* kPassedVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                            "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
// A sanitizer build's helper writes its reports where the test run collects them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"};

// The child: started, not yet collected. Killed and collected when it goes out of
// scope early, so no path leaves a helper running or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child to end (it has closed its end of the channel, or was killed).
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }
  // Collects the child if it has ended; true then, with its status.
  bool try_wait(int& status) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return false;
    pid_ = 0;
    return true;
  }

 private:
  pid_t pid_;
};

std::string ended_text(int status) {
  if (WIFSIGNALED(status)) {
    // sigdescr_np, unlike strsignal, is safe on any thread.
    const char* description = ::sigdescr_np(WTERMSIG(status));
    return "The update helper was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
           (description ? description : "unknown") + ")";
  }
  return "The update helper ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::vector<std::string> helper_environment() {
  std::vector<std::string> environment;
  for (const char* name : kPassedVariables) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : kSanitizerVariables) {
    if (const char* value = std::getenv(name); kSanitized && value) {
      environment.push_back(std::string(name) + "=" + value);
    }
  }
  return environment;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Starts the helper with `theirs` as its standard input and output, nothing else this
// process holds open, default signals and only the variables it needs.
Result<pid_t> spawn_helper(const HelperLaunch& launch, int theirs) {
  SpawnParts parts;
  posix_spawn_file_actions_adddup2(&parts.actions, theirs, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&parts.actions, theirs, STDOUT_FILENO);
  // Nothing this process holds open (sockets of the console, log files) reaches it.
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, STDERR_FILENO + 1);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&parts.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&parts.attributes, &signals);
  posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment = helper_environment();
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = launch.program;
  std::string argument = launch.argument;
  char* argv[] = {program.data(), argument.data(), nullptr};

  pid_t pid = 0;
  if (const int failed = ::posix_spawn(&pid, program.c_str(), &parts.actions, &parts.attributes, argv, envp.data());
      failed != 0) {
    return Error{"The update helper " + launch.program + " cannot be started: " + std::strerror(failed)};
  }
  return pid;
}

// Writes the request to the helper and reads its answer until it closes the channel,
// within the deadline and the output limit, while nobody asks to stop.
Result<std::string> talk_to_helper(int ours, const HelperLaunch& launch, const std::atomic<bool>& stop,
                                   SteadyTime give_up_at) {
  std::string_view unsent = launch.input;
  if (unsent.empty()) ::shutdown(ours, SHUT_WR);
  std::string output;
  for (;;) {
    if (stop) return Error{"The update helper was stopped: the program is shutting down"};
    const auto left = give_up_at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Error{"The update helper did not finish within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(launch.deadline).count()) +
                   " s and was stopped"};
    }
    pollfd channel{ours, short(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0};
    const auto wait = std::min<std::chrono::steady_clock::duration>(left, kStopCheck);
    const int ready = ::poll(&channel, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
    if (ready < 0 && errno != EINTR) return Error{system_error_text("poll", "the update helper")};
    if (ready <= 0) continue;
    if (!unsent.empty() && (channel.revents & POLLOUT)) {
      const ssize_t sent = ::send(ours, unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        unsent.remove_prefix(std::size_t(sent));
        if (unsent.empty()) ::shutdown(ours, SHUT_WR);
      } else if (errno != EAGAIN && errno != EINTR) {
        // It stopped reading: it has ended or will; its status tells why.
        unsent = {};
      }
    }
    if (channel.revents & (POLLIN | POLLHUP | POLLERR)) {
      char block[4096];
      const ssize_t got = ::read(ours, block, sizeof block);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return output;  // the helper, and anything it started, closed the channel
      output.append(block, std::size_t(got));
      if (output.size() > launch.max_output_bytes) {
        return Error{"The update helper wrote more than " + std::to_string(launch.max_output_bytes) +
                     " bytes and was stopped"};
      }
    }
  }
}

// The channel is closed; the helper ends now, or is stopped at the deadline.
Status wait_for_helper(Child& child, const std::atomic<bool>& stop, SteadyTime give_up_at) {
  for (;;) {
    int status = 0;
    if (child.try_wait(status)) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
      return Error{ended_text(status)};
    }
    if (stop || std::chrono::steady_clock::now() >= give_up_at) {
      return Error{"The update helper did not end after its answer and was stopped"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<std::string> run_helper(const HelperLaunch& launch, const std::atomic<bool>& stop) {
  const auto give_up_at = std::chrono::steady_clock::now() + launch.deadline;
  // One socket pair carries both directions: the helper reads its request from it and
  // answers on it. Unlike a pipe, writing to it after the helper died fails with EPIPE
  // instead of raising SIGPIPE in this process.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return Error{system_error_text("socketpair", "the update helper")};
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  auto pid = spawn_helper(launch, theirs.get());
  if (!pid.ok()) return pid.error();
  Child child(pid.value());
  theirs.reset();
  if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return Error{system_error_text("fcntl", "the update helper")};
  auto output = talk_to_helper(ours.get(), launch, stop, give_up_at);
  if (!output.ok()) return output.error();
  if (Status ended = wait_for_helper(child, stop, give_up_at); !ended.ok()) return ended.error();
  return output;
}

}  // namespace quolva::update
