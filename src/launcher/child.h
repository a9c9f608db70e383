// A child process of the launcher: the daemon, or a program asked for its version.
// It is collected only with waitid() on its own number and signalled only until then,
// so a signal never reaches a process that took the number of one already collected.
// One thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace quolva::launcher {

class Events;

class Child {
 public:
  // What becomes of a standard descriptor of the child.
  enum class Stream { kInherit, kNull };

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `path` with `args` after it (argv[0] is `path`), with none of the signals
  // the launcher handles blocked or ignored, in its working directory and environment.
  // Standard input and error as asked; standard output the descriptor `out`, or as
  // the launcher's when -1. Fails with the reason when it cannot be started (no such
  // program, not executable), and then nothing runs and status() is what a shell
  // reports for it: 127 when there is no such program, 126 otherwise.
  Status start(const std::string& path, const std::vector<std::string>& args, Stream in = Stream::kInherit,
               int out = -1, Stream err = Stream::kInherit);

  // True from a start until collect() has seen the child end.
  bool running() const { return pid_ > 0; }
  // Collects the child if it has ended; true then, and status() says how it ended.
  bool collect();
  // The exit status as a shell shows it: the code it exited with, or 128 plus the
  // signal that killed it.
  int status() const { return status_; }
  // Sends `sig` while the child runs; nothing once it has been collected.
  void signal(int sig) const;
  // Kills a running child and collects it (a probe that took too long).
  void kill_and_collect(Events& events);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// "exited with status 3", "was killed by signal 9": how a shell-style `status` ended.
std::string describe_status(int status);

// The version a program reports with -ver (its first line "Version: <version>"), or
// "" when it reports none within 10 s or a stop signal comes meanwhile. Its standard
// input and error are /dev/null.
std::string program_version(Events& events, const std::string& path);

}  // namespace quolva::launcher
