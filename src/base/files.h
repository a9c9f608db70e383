// Small file helpers: an owned descriptor, whole-file reads and writes, and the
// atomic replacement of a file. All may be called from any thread.
#pragma once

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

// What the daemon makes holds trading state, logins and money records: for its owner
// alone, whatever the umask. What exists already keeps its mode (an operator's chmod
// stays).
inline constexpr int kPrivateFileMode = 0600;
inline constexpr int kPrivateDirMode = 0700;

// Makes the folder `dir` with kPrivateDirMode; one that is there already is left as
// it is. An error names the folder and the reason.
Status make_private_dir(const std::string& dir);

// Creates the file at `path`, which must not exist (O_EXCL), with kPrivateFileMode,
// and opens it with `flags` (O_WRONLY | O_APPEND, say). An invalid descriptor with
// errno set when it cannot.
UniqueFd create_private_file(const std::string& path, int flags);

// Creates (or truncates) the file at `path` as an empty file with `mode`.
Status write_empty_file(const std::string& path, int mode);

// Replaces the file at `path` with `text` so that a crash or power cut leaves the old
// or the new file, never a torn one: a temp file in the same directory is written,
// synced, given the mode of the file it replaces (0600 for a new file) and renamed
// over the old one, then the directory is
// synced. On failure the old file is whole and the temp file removed, except when
// only the directory sync failed: the file is then already the new one.
Status replace_file_atomically(const std::string& path, std::string_view text);

}  // namespace quolva
