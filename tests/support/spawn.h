// Starting and stopping the programs that tests and benchmarks run beside
// themselves (the daemon, the sandbox exchange): the one place that forks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

enum class Output {
  kInherit,  // ours
  kDiscard,  // /dev/null
  kPipe,     // a pipe whose read end the caller gets
  kFile,     // SpawnOptions::output_file
};

struct SpawnOptions {
  std::string work_dir;  // empty: ours
  Output stdout_to = Output::kDiscard;
  Output stderr_to = Output::kDiscard;
  std::string output_file;  // for Output::kFile, created or truncated
  // A test run that crashes or is killed must not leave the child behind.
  bool die_with_parent = true;
  // "NAME=value" entries the child gets on top of our environment.
  std::vector<std::string> extra_environment;
};

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends of the pipes asked for, else -1; the caller closes them
  int stderr_fd = -1;
};

// Starts argv[0] with `argv`, under the emulator that QUOLVA_TEST_EMULATOR names when
// it is set (a cross-built test run). Everything the child needs is made before the fork, so
// the child calls only async-signal-safe functions (the parent has other threads).
// On failure returns false with the reason in `error`.
bool spawn(const std::vector<std::string>& argv, const SpawnOptions& options, Child& child, std::string& error);

// How long a wait on a started program may take: `limit` as it is, or three times it
// under the emulator (QUOLVA_TEST_EMULATOR), where every program does the same work
// many times slower.
std::chrono::milliseconds for_programs(std::chrono::milliseconds limit);

// One line from `fd` without its line end; false at the end of the output or when
// none came within `timeout`.
bool read_line(int fd, std::string& line, std::chrono::milliseconds timeout);

// A wait status as an exit status: the code, or 128 + the signal number.
std::optional<int> exit_status(int wait_status);

// SIGTERM, then SIGKILL if the child has not ended within `grace`; reaps it and
// returns its exit status (nullopt when it could not be reaped).
std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace testing_support
