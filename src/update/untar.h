// Unpacking of a downloaded release: a bzip2-compressed tar archive (ustar, PAX or
// GNU headers) into the staging directory.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quolva::update {

// Unpacks the archive at `archive_path` into `target_dir`, which must exist. Any
// thread; two calls must not share a target.
//
// Only regular files and directories are written; links, devices, pipes and the
// like are skipped. A file is written with its entry's permission bits (0777 at
// most, less the umask) and replaces the content of a file already at its path; its
// directory must come from an earlier directory entry (or be the target itself).
// A directory is made with 0755, with any missing parents; whatever already exists
// at its path is left alone.
//
// Fails, with the reason, when the archive cannot be opened, is not bzip2 data, is
// damaged or truncated, when a file or directory cannot be made or written, and
// before anything is written for an entry whose name is absolute or whose cleaned
// path leaves `target_dir`. Nothing is ever written through a symbolic link found in
// the target. Entries before a failure stay unpacked.
//
// The content written may reach unpack_limit_bytes(archive's size). An archive that
// unpacks to more (a compression bomb) stops there, and everything below
// `target_dir` is removed, so the disk that also holds the configuration never fills.
Status untar(const std::string& target_dir, const std::string& archive_path);

// The most a release archive of `archive_bytes` may unpack to: 4 times its size, and
// never more than 256 MiB. A real release (a program) packs to about a third.
uint64_t unpack_limit_bytes(uint64_t archive_bytes);

}  // namespace quolva::update
