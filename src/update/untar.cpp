#include "update/untar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "base/files.h"

namespace quolva::update {
namespace {

constexpr std::size_t kReadBlock_bytes = 4096;
constexpr uint64_t kUnpackRatio = 4;  // for an archive not verified by the release key
constexpr uint64_t kMaxUnpacked_bytes = uint64_t(256) << 20;
constexpr uint64_t kMaxEntries = 1000;

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text ? text : "unknown archive error");
}

// The entry's name as path parts below the target, with "." parts and doubled
// separators dropped and ".." taken back; nothing when the name is absolute or
// climbs above the target.
std::optional<std::vector<std::string>> clean_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = slash + 1;
  }
  return parts;
}

std::string shown_path(const std::string& target, const std::vector<std::string>& parts, std::size_t count) {
  std::string path = target;
  for (std::size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

// Opens the directory made of the first `count` parts below `target_fd`, never
// following a symbolic link.
Result<UniqueFd> open_directory(int target_fd, const std::string& target, const std::vector<std::string>& parts,
                                std::size_t count) {
  UniqueFd dir(::dup(target_fd));
  if (!dir.valid()) return Error{system_error_text("open", target)};
  for (std::size_t i = 0; i < count; ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Error{system_error_text("open", shown_path(target, parts, i + 1))};
    dir = std::move(next);
  }
  return dir;
}

Status make_directory(int target_fd, const std::string& target, const std::vector<std::string>& parts) {
  UniqueFd dir(::dup(target_fd));
  if (!dir.valid()) return Error{system_error_text("open", target)};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0) {
      if (errno != EEXIST) return Error{system_error_text("mkdir", shown_path(target, parts, i + 1))};
      if (last) return ok_status();  // whatever is there stays as it is
    } else if (::fsync(dir.get()) != 0) {
      return Error{system_error_text("sync", shown_path(target, parts, i))};
    }
    if (last) return ok_status();
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Error{system_error_text("open", shown_path(target, parts, i + 1))};
    dir = std::move(next);
  }
  return ok_status();
}

// Entries read and bytes written so far, against the most that may be.
struct WriteBudget {
  UnpackLimits limits;
  bool signature_verified = false;
  uint64_t entries = 0;
  uint64_t written = 0;
  bool exceeded = false;

  // The refusal once the archive goes past a limit; what was unpacked is then removed.
  Error stop(std::string_view why) {
    exceeded = true;
    return Error{"unpacking stopped: the archive " + std::string(why)};
  }
};

Status write_file(archive* a, int target_fd, const std::string& target, const std::vector<std::string>& parts,
                  mode_t mode, WriteBudget& budget) {
  const std::string path = shown_path(target, parts, parts.size());
  if (parts.empty()) return Error{"open " + path + ": is the target directory"};
  // No directory is made for a file: a release lists its directories first.
  auto dir = open_directory(target_fd, target, parts, parts.size() - 1);
  if (!dir.ok()) return dir.error();
  // Truncated, so that a second entry of the same name leaves no tail of the first.
  UniqueFd file(::openat(dir.value().get(), parts.back().c_str(),
                         O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!file.valid()) return Error{system_error_text("open", path)};
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Error{archive_error(a, "read " + path)};
    if (size > budget.limits.max_bytes - budget.written) {
      return budget.stop("unpacks to more than " + std::to_string(budget.limits.max_bytes) + " bytes (" +
                         (budget.signature_verified ? "at most 256 MiB" : "4 times its size, at most 256 MiB") + ")");
    }
    budget.written += size;
    // Sparse entries come with gaps between their blocks.
    if (::lseek(file.get(), off_t(offset), SEEK_SET) < 0) return Error{system_error_text("seek", path)};
    if (auto written = write_all(file.get(), std::string_view(static_cast<const char*>(block), size));
        !written.ok()) {
      return written;
    }
  }
  // The launcher moves what is staged into place: a power cut after that must not
  // leave the program's name on a file whose bytes were lost.
  if (::fsync(file.get()) != 0) return Error{system_error_text("sync", path)};
  if (::close(file.release()) != 0) return Error{system_error_text("close", path)};
  if (::fsync(dir.value().get()) != 0) return Error{system_error_text("sync the folder of", path)};
  return ok_status();
}

// Removes everything below the directory `target`, never following a link.
void empty_directory(const std::string& target) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(target, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

Status unpack_entries(archive* a, int target_fd, const std::string& target_dir, const std::string& archive_path,
                      WriteBudget& budget) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r < ARCHIVE_WARN) return Error{archive_error(a, archive_path)};
    // Only a bzip2 stream is a release: a plain tar, or an empty file, is refused
    // like any other data.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_BZIP2) return Error{archive_path + ": not bzip2 data"};
    if (r == ARCHIVE_EOF) return ok_status();
    // Every entry counts, written or skipped: each costs a header's work, and a
    // directory a block of the disk.
    if (++budget.entries > budget.limits.max_entries) {
      return budget.stop("holds more than " + std::to_string(budget.limits.max_entries) + " entries");
    }

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const auto parts = clean_parts(name);
    if (!parts) return Error{"archive entry \"" + name + "\" lies outside " + target_dir};

    const mode_t type = archive_entry_filetype(entry);
    // A hard link is reported as a regular file that names its target.
    if (type == AE_IFREG && archive_entry_hardlink(entry) == nullptr) {
      if (auto written = write_file(a, target_fd, target_dir, *parts, archive_entry_perm(entry), budget);
          !written.ok()) {
        return written;
      }
    } else if (type == AE_IFDIR) {
      if (auto made = make_directory(target_fd, target_dir, *parts); !made.ok()) return made;
    }
  }
}

}  // namespace

UnpackLimits unpack_limits(uint64_t archive_bytes, bool signature_verified) {
  UnpackLimits limits;
  limits.max_entries = kMaxEntries;
  // Compared before multiplying: no archive size can make the product wrap.
  limits.max_bytes = signature_verified || archive_bytes >= kMaxUnpacked_bytes / kUnpackRatio
                         ? kMaxUnpacked_bytes
                         : archive_bytes * kUnpackRatio;
  return limits;
}

Status untar(const std::string& target_dir, const std::string& archive_path, bool signature_verified) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (!a) return Error{"cannot make an archive reader"};
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_format_tar(a.get());  // ustar, PAX and GNU
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kReadBlock_bytes) != ARCHIVE_OK) {
    return Error{archive_error(a.get(), "open " + archive_path)};
  }
  struct stat archive_stat {};
  if (::stat(archive_path.c_str(), &archive_stat) != 0) return Error{system_error_text("stat", archive_path)};
  UniqueFd target_fd(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_fd.valid()) return Error{system_error_text("open", target_dir)};

  WriteBudget budget;
  budget.limits = unpack_limits(uint64_t(archive_stat.st_size), signature_verified);
  budget.signature_verified = signature_verified;
  Status unpacked = unpack_entries(a.get(), target_fd.get(), target_dir, archive_path, budget);
  if (budget.exceeded) {
    empty_directory(target_dir);
  }
  return unpacked;
}

}  // namespace quolva::update
