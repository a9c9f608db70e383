// The launcher's changes to the files of the working directory. A power cut may keep
// any subset of the writes and renames that were not synced, so each change here is
// synced, with the folders whose names it changed, before the call returns: once it
// has returned, the change survives a power cut. No call follows a link planted at a
// name it writes: markers are written through a new temp file that is renamed into
// place, and a link in the way is replaced, never written through.
//
// Paths are relative to the working directory (the launcher runs in it). Each call
// fails with a text naming the path and the reason.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::launcher {

// True when anything (a file, a folder, a link, even a dangling one) has the name.
bool entry_exists(const std::string& path);
// True when `path` is an executable regular file; a link counts as the file it points
// at only when `follow_link` says so.
bool is_executable_file(const std::string& path, bool follow_link = false);
// True when `path` is a regular file, with a link as above.
bool is_regular_file(const std::string& path, bool follow_link = false);

// Writes a marker file: `text` through a new temp file, synced and renamed over `path`.
Status write_marker(const std::string& path, std::string_view text);
// The content of a marker (at most 4 KiB of it); nothing when there is no readable
// regular file at `path` (a link is not followed).
std::optional<std::string> read_marker(const std::string& path);

// Removes `path` (nothing there is no error) and syncs its folder.
Status remove_synced(const std::string& path);
// Renames `from` to `to`, replacing what `to` names, and syncs both folders.
Status rename_synced(const std::string& from, const std::string& to);
// Makes `to` a second name of the file `from` (`to` replaced at once, never missing).
Status link_synced(const std::string& from, const std::string& to);
// Copies the regular file `from` to `to` with `mode`.
Status copy_synced(const std::string& from, const std::string& to, mode_t mode);
// Gives the executable regular file `path` the mode 0755 and syncs its content, so
// that it is whole on disk before a rename makes it the program.
Status make_program(const std::string& path);

// True when both files can be read and hold the same bytes.
bool same_content(const std::string& a, const std::string& b);
// The POSIX cksum of the file's content, as `cksum <file` prints it ("<crc> <size>");
// nothing when it cannot be read.
std::optional<std::string> checksum_of(const std::string& path);

}  // namespace quolva::launcher
