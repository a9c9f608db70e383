// Small file helpers: an owned descriptor, whole-file reads and writes, and the
// atomic replacement of a file. All may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva {

// A file descriptor closed when the object goes away; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor held (if any) and holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<what> <path>: <strerror(errno)>", the form of every file error the program shows.
std::string system_error_text(std::string_view what, std::string_view path);

// The whole content of the file at `path`, or an error naming the path and the reason.
Result<std::string> read_file(const std::string& path);

// Writes all of `text` to `fd`, retrying short writes and interrupted calls.
Status write_all(int fd, std::string_view text);

// Creates (or truncates) the file at `path` as an empty file with `mode`.
Status write_empty_file(const std::string& path, int mode);

// Syncs the directory `dir`, which makes the names made, renamed or removed in it
// durable. Fails with the directory's name and the reason.
Status sync_directory(const std::string& dir);

// The directory part of `path`: "." for a bare name, "/" for a name at the root.
std::string directory_of(const std::string& path);

// Replaces the file at `path` with `text` so that a crash or power cut leaves the old
// or the new file, never a torn one: a new temp file in the same directory (created
// exclusively, so a link planted there is never followed) is written, synced, given
// `mode`, or else the mode of the regular file it replaces (0600 for a new file or
// one that is not a regular file), and renamed over the old one, then the directory
// is synced. A link at `path` is replaced, not followed. On failure the old file is
// whole and the temp file removed, except when only the directory sync failed: the
// file is then already the new one.
Status replace_file_atomically(const std::string& path, std::string_view text,
                               std::optional<mode_t> mode = std::nullopt);

}  // namespace quolva
