// The programs an end-to-end benchmark runs beside itself (the sandbox exchange,
// the daemon), and what /proc tells about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Stops the program if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] with `argv` in `work_dir` (empty: ours). Its standard error, and
  // its standard output unless `pipe_stdout`, go to `output_path` (empty:
  // /dev/null). On failure returns false with the reason in `error`.
  bool start(const std::vector<std::string>& argv, const std::string& work_dir,
             const std::string& output_path, bool pipe_stdout, std::string& error);
  // One line of the piped standard output, without its line end; false at the end
  // of the output or when none came within `timeout`.
  bool read_line(std::string& line, std::chrono::milliseconds timeout);
  // True while the program has not ended.
  bool running();
  // SIGTERM, SIGKILL after a few seconds, then reaps it. Does nothing once stopped.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
};

// A memory figure of a process in kB, `field` of /proc/<pid>/status ("VmRSS",
// "RssAnon", "RssFile"; pid 0: this process), or -1 when it cannot be read.
long status_kb(pid_t pid, const std::string& field);

// A process's memory from /proc/<pid>/smaps: its proportional set size (shared pages
// divided among the processes that map them), its private dirty pages, and its largest
// mappings by PSS, grouped by what they map ("[anon]" for anonymous memory).
struct Mapping {
  std::string name;
  long pss_kb = 0;
  long rss_kb = 0;
  long private_dirty_kb = 0;
};
struct MemoryMap {
  long pss_kb = -1;
  long private_dirty_kb = -1;
  std::vector<Mapping> largest;  // at most `top`, largest PSS first
  // The totals split by kind: the heap and other anonymous memory, the threads'
  // stacks ("[stack]" and the anonymous mappings of the same name are not told apart
  // by the kernel for other threads, so only the main one's is here), the shared
  // libraries (any path holding ".so"), and every other mapping (the program's file).
  Mapping anonymous, stack, libraries, other;
  std::vector<std::string> library_paths;  // the shared library files mapped
};
MemoryMap read_memory_map(pid_t pid, std::size_t top);

// User plus system CPU time of another process in seconds (from /proc/<pid>/stat,
// clock-tick resolution), or -1 when it cannot be read.
double process_cpu_s(pid_t pid);

// CPU time of this whole process, every thread, in seconds.
double own_cpu_s();

// A TCP port on 127.0.0.1 that was free a moment ago, or 0.
int free_loopback_port();

}  // namespace bench
