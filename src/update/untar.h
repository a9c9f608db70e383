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
// The archive may hold unpack_limits(its size, signature_verified) entries and
// content. One that holds more (a compression bomb, or a flood of directories)
// stops there, and everything below `target_dir` is removed, so the disk that also
// holds the configuration never fills.
Status untar(const std::string& target_dir, const std::string& archive_path, bool signature_verified);

// How much a release archive may unpack to.
struct UnpackLimits {
  uint64_t max_entries = 0;  // entries of every type, directories and skipped links included
  uint64_t max_bytes = 0;    // file content written, in all
};

// The limits of a release archive of `archive_bytes`: 1000 entries (a release holds
// a handful) and 256 MiB, whatever the archive. One not verified by the release key
// may also unpack to no more than 4 times its own size (a stripped program packs to
// about a third). A verified one is what the release's signer made, and its manifest
// has already bounded the download: it may compress better (an unstripped program
// packs to about a seventh).
UnpackLimits unpack_limits(uint64_t archive_bytes, bool signature_verified);

}  // namespace quolva::update
