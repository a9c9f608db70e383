#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quolva {

namespace {

std::string_view base_name(const char* file) {
  std::string_view f = file ? file : "";
  const auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// Formats twice, the first pass only to measure. That pass uses up `args`, so the second needs its
// own copy. A format error gives an empty text.
std::string vformat(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return out;
}

// Appends `text` with its control characters escaped.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8: U+0085 is a line break to some viewers.
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// An entry: the prefix, the time, the source position and the message, then a line
// end unless the message ends with one. A status or order log entry (`one_line`) has
// the control characters of its message escaped, so none can start a forged entry.
std::string entry_text(std::string_view prefix, std::string_view where, std::string_view message,
                       bool one_line) {
  const bool closed = !message.empty() && message.back() == '\n';
  std::string entry;
  entry.reserve(message.size() + 64);
  entry += prefix;
  entry += timestamp_now();
  entry += ' ';
  entry += where;
  if (one_line) {
    append_escaped(entry, closed ? message.substr(0, message.size() - 1) : message);
  } else {
    entry += message;
  }
  if (!closed || one_line) entry += '\n';
  return entry;
}

std::string position(const char* file, int line) {
  std::string text(base_name(file));
  text += ':';
  text += std::to_string(line);
  text += ": ";
  return text;
}

// The kept part of a log file: its last `limit` bytes from their first line end on
// (included), or all of them when they hold none.
Result<std::string> read_kept_tail(const std::string& path, int64_t limit, bool& needs_trim) {
  // Tells a file within the limit, which gives an empty text and is left alone, from a tail to
  // write back. The codes 0, 1 and 2 in the errors below pick the step name in trim.
  needs_trim = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Error{system_error_text("open", path), 0};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error{system_error_text("stat", path), 1};
  if (st.st_size <= limit) return std::string();
  std::string tail(static_cast<size_t>(limit), '\0');
  size_t got = 0;
  const off_t start = st.st_size - limit;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd.get(), tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under us
      return Error{system_error_text("read", path), 2};
    }
    got += static_cast<size_t>(n);
  }
  const auto first_end = tail.find('\n');
  // A tail of "ef\nab\n" loses "ef", the rest of a cut line, and keeps "\nab\n".
  if (first_end != std::string::npos) tail.erase(0, first_end);
  needs_trim = true;
  return tail;
}

}  // namespace

std::string outside_text(std::string_view text) {
  // Characters, not bytes: a cut never splits a UTF-8 sequence.
  std::size_t cut = 0;
  std::size_t characters = 0;
  while (cut < text.size()) {
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) != 0x80 && characters++ == kQuotedText_chars) break;
    ++cut;
  }
  std::string out;
  out.reserve(cut + 16);
  append_escaped(out, text.substr(0, cut));
  if (cut < text.size()) out += "...";
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

std::string timestamp_at(int64_t time_ms) {
  // Milliseconds are dropped, not rounded: 1999 gives second 1.
  const auto seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string timestamp_now() { return timestamp_at(static_cast<int64_t>(std::time(nullptr)) * 1000); }

Status Log::open_file(File& file, const std::string& path) {
  // A log keeps the mode it has; a new one is readable by the daemon's group. A
  // symbolic link put in its place is not followed: the log is not written elsewhere.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd.valid()) return Error{system_error_text("open", path)};
  MutexLock lock(file.mutex);
  // The new file was opened before the lock was taken, so a failed open leaves the old handle in
  // place. On success this assignment closes the old one.
  file.fd = std::move(fd);
  file.path = path;
  return ok_status();
}

Status Log::open(const std::string& status_path, const std::string& order_path) {
  if (auto opened = open_file(status_, status_path); !opened.ok()) return opened;
  return open_file(order_, order_path);
}

void Log::write_to(File& file, std::string_view entry) {
  MutexLock lock(file.mutex);
  if (file.trimming) {
    file.held_back += entry;
  } else if (file.fd.valid()) {
    (void)write_all(file.fd.get(), entry);  // a failed log write loses the entry, nothing more
  }
}

void Log::info(std::string_view message, const char* file, int line) {
  write_to(status_, entry_text("INFO   : ", position(file, line), message, true));
}

void Log::error(std::string_view message, const char* file, int line) {
  write_to(status_, entry_text("ERROR  : ", position(file, line), message, true));
}

void Log::order(std::string_view message) {
  write_to(order_, entry_text("", "", message, true));
  MutexLock lock(order_echo_mutex_);
  if (order_echo_) order_echo_(message);
}

// Waits for a running echo to finish, so the old one is no longer called once this returns.
void Log::set_order_echo(std::function<void(std::string_view)> echo) {
  MutexLock lock(order_echo_mutex_);
  order_echo_ = std::move(echo);
}

void Log::diagnostic(std::string_view message) {
  if (!diagnostic_on()) return;
  const std::string entry = entry_text("", "", message, false);
  MutexLock lock(diagnostic_mutex_);
  if (diagnostic_sink_) {
    diagnostic_sink_(entry);
  } else {
    (void)write_all(STDERR_FILENO, entry);
  }
}

void Log::diagf(const char* fmt, ...) {
  if (!diagnostic_on()) return;
  va_list args;
  va_start(args, fmt);
  const std::string message = vformat(fmt, args);
  va_end(args);
  diagnostic(message);
}

void Log::set_diagnostic_sink(std::function<void(std::string_view)> sink) {
  MutexLock lock(diagnostic_mutex_);
  diagnostic_sink_ = std::move(sink);
}

void Log::trim_files() {
  trim(status_);
  trim(order_);
}

// Writers keep going while the file is read and rewritten: their entries wait in
// held_back and are appended after the kept part, so none lands in the window
// between the read of the tail and the rewrite.
void Log::trim(File& file) {
  std::string path;
  {
    MutexLock lock(file.mutex);
    if (file.path.empty() || file.trimming) return;
    // From here each path must reach the end of the function: while the flag is set, entries pile
    // up in held_back and another trim of this file returns at once.
    file.trimming = true;
    path = file.path;
  }
  diag("logfile_check checking :", path, "...");
  static constexpr const char* kStepNames[] = {"logfile_check", "logfile_check1", "logfile_check2"};
  bool needs_trim = false;
  auto kept = read_kept_tail(path, kLimit_bytes, needs_trim);
  if (!kept.ok()) {
    diag(kStepNames[kept.error().code], kept.error().text);
  } else if (needs_trim) {
    // O_TRUNC rewrites the same file, so the append handle in file.fd stays valid and goes on at
    // the new end. Renaming a new file over it would leave that handle on the old one.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    Status written = out.valid() ? write_all(out.get(), kept.value()) : Status(Error{std::strerror(errno)});
    if (!written.ok()) {
      diag("logfile_check3", "write " + path + ": " + written.error().text);
    } else {
      diag("logfile_check", path, "resized.");
    }
  }
  // Runs after a failed read or rewrite too. Clearing the flag under the same lock as the append
  // keeps held-back entries ahead of later ones.
  MutexLock lock(file.mutex);
  if (file.fd.valid() && !file.held_back.empty()) (void)write_all(file.fd.get(), file.held_back);
  file.held_back.clear();
  file.trimming = false;
}

}  // namespace quolva
