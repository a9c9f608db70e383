// A `quolva replay` the daemon runs beside trading (a What-if, the daily parity run):
// a process of its own at the lowest CPU priority (SCHED_IDLE), so it takes only what
// trading leaves, never a trading thread's time. Its standard output is read line by
// line on a thread of this object's own; nothing else of the daemon reaches it (its
// other descriptors are closed, standard input and error are /dev/null).
//
// Thread-safe: the callbacks run on the reader thread; the destructor kills a process
// still running and joins the reader.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quolva {

class ReplayProcess {
 public:
  // Starts `program` with `args` (the program's own path first is added) in the
  // daemon's working directory. `on_line` gets each line of its standard output (at
  // most kMaxLine_bytes; a longer one is cut), `on_end` its exit status (128 + the
  // signal when one ended it) once the output has ended. Fails when it cannot start.
  static Result<std::unique_ptr<ReplayProcess>> start(const std::string& program, const std::vector<std::string>& args,
                                                      std::function<void(std::string_view line)> on_line,
                                                      std::function<void(int status)> on_end);
  ~ReplayProcess();
  ReplayProcess(const ReplayProcess&) = delete;
  ReplayProcess& operator=(const ReplayProcess&) = delete;

  static constexpr size_t kMaxLine_bytes = 4 << 20;

  // Ends the process now, with any it started (SIGKILL to its process group); on_end
  // still follows. Any thread.
  void cancel();

 private:
  ReplayProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  void read_output(std::function<void(std::string_view)> on_line, std::function<void(int)> on_end);

  const pid_t pid_;
  const int output_fd_;
  std::mutex reap_mutex_;  // a kill and the collection of the process never cross
  bool ended_ = false;     // collected: its pid may belong to another process now
  std::thread reader_;
};

// The running program's own path, to start it again as a replay.
std::string own_program_path();

}  // namespace quolva
