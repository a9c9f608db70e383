// Files for a benchmark's run: a directory that is gone when the run ends, a
// whole-file writer, and the daemon's logs in a working directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/log.h"

namespace bench {

class TempDir {
 public:
  // Under `base`, by default the system's temporary directory.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "quolva-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bool write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Makes config/ and logs/ under `dir` and opens `log` on the two log files there,
// with the diagnostic log off, as the daemon's start-up does.
inline bool open_run_logs(const std::filesystem::path& dir, quolva::Log& log, std::string& error) {
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_directories(dir / "logs");
  log.set_diagnostic(false);
  auto opened = log.open((dir / "logs/status.txt").string(), (dir / "logs/orders.txt").string());
  if (!opened.ok()) error = opened.error().text;
  return opened.ok();
}

}  // namespace bench
