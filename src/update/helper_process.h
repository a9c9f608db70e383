// Runs the update helper program as a child process and collects what it says.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quolva::update {

struct HelperLaunch {
  std::string program;                  // the helper's path
  std::string argument;                 // its one argument, the command
  std::string input;                    // written to its standard input, which is then closed
  std::chrono::milliseconds deadline{}; // how long it may run in all
  std::size_t max_output_bytes = 0;     // more output than this is refused
};

// The environment the helper is started with: only the proxy variables of this
// process (HTTPS_PROXY, NO_PROXY, ... in either case), which the version check honours,
// and in a sanitizer build the sanitizers' options. Nothing else of this process's
// environment reaches the helper.
std::vector<std::string> helper_environment();

// Starts `launch.program` with helper_environment(), feeds it the input and collects
// its standard output until it ends. Its standard error is this process's; it holds
// no other descriptor of this process. Blocks the calling thread (never the web
// server's I/O thread) until the helper ends, and never longer than the deadline.
//
// Returns the output when the helper ended with status 0. Fails, and the helper is
// killed if it still runs, with a text for the update page when it cannot be started
// ("The update helper <path> cannot be started: ..."), ends by a signal or with
// another status, writes more than max_output_bytes, runs past the deadline, or when
// `stop` becomes true (the service is shutting down). Any thread.
Result<std::string> run_helper(const HelperLaunch& launch, const std::atomic<bool>& stop);

}  // namespace quolva::update
