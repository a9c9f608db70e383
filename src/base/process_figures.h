// This process's own resource figures, read from /proc/self: for the metrics and the
// benchmarks. A figure that cannot be read is -1.
#pragma once

#include <cstdint>

namespace quolva {

struct ProcessFigures {
  int64_t resident_bytes = -1;  // resident set size
  int64_t open_files = -1;      // open file descriptors
  int64_t threads = -1;
};

// Any thread; a few small reads of /proc.
ProcessFigures read_process_figures();

}  // namespace quolva
