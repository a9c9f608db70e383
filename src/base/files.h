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

// What the daemon makes holds trading state, logins and money records: for its owner
// alone, whatever the umask. What exists already keeps its mode (an operator's chmod
// stays).
inline constexpr int kPrivateFileMode = 0600;
inline constexpr int kPrivateDirMode = 0700;

// Creates (or truncates) the file at `path` as an empty file with `mode`.
Status write_empty_file(const std::string& path, int mode);

// The folder part of `path` ("." for a bare name, "/" for a file at the root).
std::string folder_of(const std::string& path);

// Syncs the folder at `dir`, which makes the names created, renamed or removed in it
// survive a power cut.
Status sync_folder(const std::string& dir);

// Creates the folder `dir` with `mode` (whatever the umask) when it is missing and
// then syncs the folder that holds it, so that the new name survives a power cut. A
// folder already there is success and keeps its mode; its parent must exist.
Status make_folder_synced(const std::string& dir, int mode);

// A file opened for appending by open_for_append.
struct AppendTarget {
  UniqueFd fd;
  bool empty = false;  // the file held nothing when it was opened (new, or left empty)
};

// Opens the file at `path` for appending, creating it with `mode` (whatever the
// umask) when it is missing; a new file's folder is synced at once, so that its name survives a power cut like
// the data its caller syncs. Every write through the descriptor lands at the end.
Result<AppendTarget> open_for_append(const std::string& path, int mode);

// Appends `text` to the file at `path` (created with `mode` when missing) and syncs
// it: once this returns success, a crash or power cut keeps the text whole. `header`
// goes first into a file that is empty (new, or left empty by a power cut that kept
// its name and lost its first write). A failure may leave a part of the text at the
// end of the file; the caller that must never join a new line to it rewrites the file.
Status append_synced(const std::string& path, std::string_view text, std::string_view header = {},
                     int mode = kPrivateFileMode);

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
