#include "launcher/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/files.h"

namespace quolva::launcher {
namespace {

constexpr std::size_t kMarkerLimit_bytes = 4096;

// Reads all of `fd` into `out`, at most `limit` bytes; false on a read error.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The content of the regular file at `path`, at most `limit` bytes of it; a link is
// followed only when asked.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit, bool follow_link) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Error{system_error_text("cannot open", path)};
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file"};
  std::string content;
  if (!read_all(fd.get(), content, limit)) return Error{system_error_text("cannot read", path)};
  return content;
}

// The folders whose entries a rename from `from` to `to` changes.
Status sync_folders(const std::string& from, const std::string& to) {
  const std::string to_dir = folder_of(to);
  const std::string from_dir = folder_of(from);
  if (auto synced = sync_folder(to_dir); !synced.ok()) return synced;
  if (from_dir != to_dir) return sync_folder(from_dir);
  return ok_status();
}

// The CRC of POSIX cksum: polynomial 0x04C11DB7, most significant bit first, over the
// bytes and then the length's bytes (least significant first, as few as it takes),
// complemented.
class Cksum {
 public:
  Cksum() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
      table_[i] = c;
    }
  }
  void add(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) add_byte(static_cast<unsigned char>(data[i]));
    length_ += size;
  }
  uint32_t finish() {
    for (uint64_t n = length_; n != 0; n >>= 8) add_byte(static_cast<unsigned char>(n & 0xff));
    return ~crc_;
  }
  uint64_t length() const { return length_; }

 private:
  void add_byte(unsigned char byte) { crc_ = (crc_ << 8) ^ table_[((crc_ >> 24) ^ byte) & 0xff]; }
  std::array<uint32_t, 256> table_{};
  uint32_t crc_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::string& path, bool follow_link) {
  struct stat st {};
  const int found = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return found == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string& path, bool follow_link) {
  struct stat st {};
  const int found = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return found == 0 && S_ISREG(st.st_mode);
}

Status write_marker(const std::string& path, std::string_view text) { return replace_file_atomically(path, text); }

std::optional<std::string> read_marker(const std::string& path) {
  auto read = read_regular_file(path, kMarkerLimit_bytes, false);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

Status remove_synced(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error{system_error_text("cannot remove", path)};
  return sync_folder(folder_of(path));
}

Status rename_synced(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error{system_error_text("cannot rename " + from + " to", to)};
  return sync_folders(from, to);
}

Status link_synced(const std::string& from, const std::string& to) {
  // A second name made beside `to` and renamed over it: `to` names the old file or the
  // new one at every moment, never nothing.
  const std::string temp = to + ".new";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Error{system_error_text("cannot remove", temp)};
  if (::link(from.c_str(), temp.c_str()) != 0) return Error{system_error_text("cannot link " + from + " to", temp)};
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    Error error{system_error_text("cannot rename " + temp + " to", to)};
    ::unlink(temp.c_str());
    return error;
  }
  return sync_folder(folder_of(to));
}

Status copy_synced(const std::string& from, const std::string& to, mode_t mode) {
  // Programs are a few MiB; a release archive is unpacked under a cap of 256 MiB. The
  // source is a packaged file, in a folder only root may change: a link there is the
  // package's own.
  auto content = read_regular_file(from, std::size_t{256} << 20, true);
  if (!content.ok()) return content.error();
  return replace_file_atomically(to, content.value(), mode);
}

Status make_program(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Error{system_error_text("cannot open", path)};
  if (!S_ISREG(st.st_mode)) return Error{path + " is not a regular file"};
  // The archive decided the mode; a program others could write is not kept.
  if (::fchmod(fd.get(), 0755) != 0) return Error{system_error_text("cannot set the mode of", path)};
  if (::fsync(fd.get()) != 0) return Error{system_error_text("cannot sync", path)};
  return ok_status();
}

bool same_content(const std::string& a, const std::string& b) {
  UniqueFd x(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd y(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!x.valid() || !y.valid()) return false;
  for (;;) {
    std::string p;
    std::string q;
    if (!read_all(x.get(), p, 65536) || !read_all(y.get(), q, 65536)) return false;
    if (p != q) return false;
    if (p.empty()) return true;
  }
}

std::optional<std::string> checksum_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Cksum sum;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sum.add(buffer, static_cast<std::size_t>(n));
  }
  const uint64_t length = sum.length();
  return std::to_string(sum.finish()) + " " + std::to_string(length);
}

}  // namespace quolva::launcher
