#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quolva {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Releasing `other` first leaves it at -1, so the descriptor has one owner and is closed once.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // `fd` must not be the descriptor already held: it would be closed here and then kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string system_error_text(std::string_view what, std::string_view path) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  // errno is read here, so this must be called straight after the failing call.
  text += std::strerror(errno);
  return text;
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{system_error_text("cannot open", path)};
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{system_error_text("cannot read", path)};
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the error text.
      if (n == 0) errno = EIO;
      return Error{std::strerror(errno)};
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status write_empty_file(const std::string& path, int mode) {
  // `mode` counts only when the file is created, less the umask bits; an existing file keeps its
  // own.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error{system_error_text("cannot create", path)};
  return ok_status();
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

Status sync_folder(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return Error{system_error_text("cannot sync", dir)};
  return ok_status();
}

Status make_folder_synced(const std::string& dir, int mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return ok_status();
    return Error{system_error_text("cannot create", dir)};
  }
  // The umask may have taken rights away that the owner needs; set by the handle, as
  // the name could be swapped for a link meanwhile.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return Error{system_error_text("cannot set the mode of", dir)};
  }
  return sync_folder(folder_of(dir));
}

Result<AppendTarget> open_for_append(const std::string& path, int mode) {
  AppendTarget target;
  target.fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  bool created = false;
  if (!target.fd.valid() && errno == ENOENT) {
    target.fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    created = target.fd.valid();
    // The umask can only have taken rights away: give the owner back what `mode` says.
    if (created && ::fchmod(target.fd.get(), static_cast<mode_t>(mode)) != 0) {
      return Error{system_error_text("cannot set the mode of", path)};
    }
  }
  if (!target.fd.valid()) return Error{system_error_text("cannot open", path)};
  struct stat st {};
  if (::fstat(target.fd.get(), &st) != 0) return Error{system_error_text("cannot read the size of", path)};
  target.empty = st.st_size == 0;
  if (created) {
    if (auto synced = sync_folder(folder_of(path)); !synced.ok()) return synced.error();
  }
  return target;
}

Status append_synced(const std::string& path, std::string_view text, std::string_view header, int mode) {
  auto opened = open_for_append(path, mode);
  if (!opened.ok()) return opened.error();
  const int fd = opened.value().fd.get();
  std::string with_header;
  if (opened.value().empty && !header.empty()) {
    with_header.reserve(header.size() + text.size());
    with_header.append(header).append(text);
    text = with_header;
  }
  if (auto written = write_all(fd, text); !written.ok()) {
    return Error{"cannot write " + path + ": " + written.error().text};
  }
  if (::fsync(fd) != 0) return Error{system_error_text("cannot sync", path)};
  return ok_status();
}

Status replace_file_atomically(const std::string& path, std::string_view text, std::optional<mode_t> mode) {
  const std::string dir = folder_of(path);
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".tmpXXXXXX";

  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error{system_error_text("cannot create a temporary file in", dir)};
  auto fail = [&](const char* what) {
    Error error{system_error_text(what, temp)};
    fd.reset();
    ::unlink(temp.c_str());
    return error;
  };
  if (auto written = write_all(fd.get(), text); !written.ok()) {
    ::unlink(temp.c_str());
    return Error{"cannot write " + temp + ": " + written.error().text};
  }
  // The file keeps the mode it has (an operator's chmod stays); a new one is the
  // owner's alone, since these files hold trading state and logins. A link in its
  // place lends no mode: what it points at is none of this file's business.
  if (!mode) {
    struct stat existing {};
    mode = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) ? (existing.st_mode & 07777) : 0600;
  }
  if (::fchmod(fd.get(), *mode) != 0) return fail("cannot set the mode of");
  // The data must be on disk before the rename makes it the file, or a power cut
  // could leave the new name pointing at an empty file.
  if (::fsync(fd.get()) != 0) return fail("cannot sync");
  if (::close(fd.release()) != 0) {
    Error error{system_error_text("cannot close", temp)};
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error error{system_error_text("cannot rename " + temp + " to", path)};
    ::unlink(temp.c_str());
    return error;
  }
  // The rename itself is durable only once the directory is synced.
  if (auto synced = sync_folder(dir); !synced.ok()) return Error{"file replaced, but " + synced.error().text};
  return ok_status();
}

}  // namespace quolva
