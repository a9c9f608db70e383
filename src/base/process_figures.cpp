/*
 * Takes each figure from its own source under Linux's /proc/self, in a helper that opens, parses
 * and closes it. A helper that fails returns -1 by itself, so one unreadable figure leaves the
 * other two usable.
 */
#include "base/process_figures.h"

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

namespace quolva {

namespace {

int64_t resident_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "re");
  if (!file) return -1;
  long long size_pages = 0;
  long long resident_pages = -1;
  const int read = std::fscanf(file, "%lld %lld", &size_pages, &resident_pages);
  std::fclose(file);
  if (read != 2) return -1;
  // statm counts in pages: 2500 resident pages of 4096 bytes give 10240000.
  return static_cast<int64_t>(resident_pages) * ::sysconf(_SC_PAGESIZE);
}

int64_t open_files() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory being read is open too
}

int64_t threads() {
  std::FILE* file = std::fopen("/proc/self/status", "re");
  if (!file) return -1;
  char line[256];
  int64_t count = -1;
  while (std::fgets(line, sizeof line, file)) {
    long long value = 0;
    // The match yields 1 for the labelled line alone; if none has it, count stays -1.
    if (std::sscanf(line, "Threads: %lld", &value) == 1) {
      count = value;
      break;
    }
  }
  std::fclose(file);
  return count;
}

}  // namespace

ProcessFigures read_process_figures() { return {resident_bytes(), open_files(), threads()}; }

}  // namespace quolva
