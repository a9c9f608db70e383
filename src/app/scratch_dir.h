// A scratch directory for what a replay's trader writes (the pair list after each
// fill, the order journal, the ledger, the run marker), removed when the replay ends.
// In memory where the system has /dev/shm: the pair list is synced to disk at every
// fill, which would otherwise set the pace.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quolva {

class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path parent =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path(ec);
    std::string pattern = (parent / "quolva-replay-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quolva
