/*
 * Formats log entries and appends them to the status or order file, hands diagnostics to a sink or
 * standard error, and cuts files that outgrow the limit down to their newest lines. Each file has
 * one mutex, held for a whole entry and for a whole trim, so the two never mix. Entries for a file
 * are dropped until it has been opened. Diagnostics have a separate mutex, which is what lets a
 * trim report its progress while it holds a file's lock; the order is file lock first, diagnostic
 * lock second.
 */
#include "app/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quolva::logs {

namespace {

// One log file: its append handle and the lock that its writers and its trimming share.
struct LogFile {
  std::mutex mutex;
  int fd = -1;        // guarded by mutex
  std::string path;   // guarded by mutex
};

LogFile status_log;
LogFile order_log;

// Relaxed access is enough: the flag guards no other data, and a thread that sees a change late
// merely writes or skips an entry.
std::atomic<bool> diagnostic_on{true};  // on until start-up turns it off without -v
std::mutex diagnostic_mutex;
std::function<void(std::string_view)> diagnostic_sink;  // guarded by diagnostic_mutex

// A mutex for trimming a file that no logger has open (tests), so two trims of it
// still never overlap.
std::mutex stray_file_mutex;

// Loops because write may take only part of the text; an interrupted call is repeated.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed log write loses the entry, nothing more
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_to(LogFile& file, std::string_view entry) {
  std::lock_guard lock(file.mutex);
  if (file.fd >= 0) write_whole(file.fd, entry);
}

void write_diagnostic(std::string_view entry) {
  std::lock_guard lock(diagnostic_mutex);
  if (diagnostic_sink) {
    // The sink runs with diagnostic_mutex held, and during a trim with a file's mutex too. It must
    // not log or replace the sink itself, as these mutexes can't be locked twice by one thread.
    diagnostic_sink(entry);
  } else {
    write_whole(STDERR_FILENO, entry);
  }
}

std::string_view base_name(const char* file) {
  std::string_view f = file ? file : "";
  const auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

bool open_append(LogFile& file, const std::string& path, std::string& error) {
  // O_APPEND matters to trimming, which truncates the file through another descriptor: the next
  // entry lands at the new end instead of at the old offset, which would leave a gap of zero
  // bytes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(file.mutex);
  // The old handle goes only after the new open succeeded, so a failed reopen leaves the previous
  // log in use.
  if (file.fd >= 0) ::close(file.fd);
  file.fd = fd;
  file.path = path;
  return true;
}

std::string error_text(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

// Trims one file while its lock is held, so no entry is written between the read of
// the tail and the rewrite (it would be lost) or in the middle of the rewrite.
void trim_locked(const std::string& path) {
  // Progress and errors here may go only to the diagnostic channel. An info, error or order entry
  // could need the file mutex the caller already holds, and would deadlock.
  write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check checking :", path, "..."));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check", error_text("open", path)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is built before the close, which could change errno.
    write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check1", error_text("stat", path)));
    ::close(fd);
    return;
  }
  if (st.st_size <= kLogLimit_bytes) {
    ::close(fd);
    return;
  }
  std::string tail(static_cast<size_t>(kLogLimit_bytes), '\0');
  size_t got = 0;
  // With a limit of 1000 bytes and a file of 1500, reading starts at offset 500 and takes the last
  // 1000.
  const off_t start = st.st_size - kLogLimit_bytes;
  while (got < tail.size()) {
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;  // the file shrank under us
      write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check2", error_text("read", path)));
      ::close(fd);
      return;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);

  // Keep whole lines only: from the first line end on (included), or all the bytes
  // when there is none.
  const auto first_end = tail.find('\n');
  std::string_view kept = tail;
  // A tail of "lo\nabc\n" keeps "\nabc\n": the cut line goes, and the file then starts with an
  // empty line.
  if (first_end != std::string::npos) kept.remove_prefix(first_end);

  // Opening empties the file, so the tail must be completely in memory by now; the read failures
  // above return with the file untouched. Without O_CREAT a file deleted meanwhile isn't made
  // again.
  const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = out >= 0;
  while (ok && !kept.empty()) {
    const ssize_t n = ::write(out, kept.data(), kept.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    kept.remove_prefix(static_cast<size_t>(n));
  }
  // Closing may overwrite errno, which the message below still needs.
  const int saved = errno;
  if (out >= 0) ::close(out);
  errno = saved;
  if (!ok) {
    write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check3", error_text("write", path)));
    return;
  }
  write_entry(Channel::kDiagnostic, __FILE__, __LINE__, join("logfile_check", path, "resized."));
}

}  // namespace

bool open_log_files(std::string& error) { return open_log_files_at(kStatusLogPath, kOrderLogPath, error); }

bool open_log_files_at(const std::string& status_path, const std::string& order_path, std::string& error) {
  // Stops at the first failure; if the order log can't be opened, the status log stays open.
  return open_append(status_log, status_path, error) && open_append(order_log, order_path, error);
}

void set_diagnostic(bool on) { diagnostic_on.store(on, std::memory_order_relaxed); }

bool diagnostic_enabled() { return diagnostic_on.load(std::memory_order_relaxed); }

void set_diagnostic_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(diagnostic_mutex);
  diagnostic_sink = std::move(sink);
}

std::string timestamp_now() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so threads logging at once don't share the static buffer
  // of localtime.
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void write_entry(Channel channel, const char* file, int line, std::string_view message) {
  if (channel == Channel::kDiagnostic && !diagnostic_enabled()) return;
  std::string entry;
  entry.reserve(message.size() + 64);
  if (channel == Channel::kInfo) entry += "INFO   : ";
  if (channel == Channel::kError) entry += "ERROR  : ";
  entry += timestamp_now();
  entry += ' ';
  // Order and diagnostic entries carry no source position, just the time and the message.
  if (channel == Channel::kInfo || channel == Channel::kError) {
    entry += base_name(file);
    entry += ':';
    entry += std::to_string(line);
    entry += ": ";
  }
  entry += message;
  // Ends the entry with a line end without doubling one the message brought. The empty test comes
  // first because back() needs a character.
  if (message.empty() || message.back() != '\n') entry += '\n';

  // The entry is complete before any lock is taken, so a lock is held for the output alone.
  switch (channel) {
    case Channel::kInfo:
    case Channel::kError: write_to(status_log, entry); break;
    case Channel::kOrder: write_to(order_log, entry); break;
    case Channel::kDiagnostic: write_diagnostic(entry); break;
  }
}

void trim_log_files() {
  for (LogFile* file : {&status_log, &order_log}) {
    std::lock_guard lock(file->mutex);
    // An empty path means the file was never opened.
    if (!file->path.empty()) trim_locked(file->path);
  }
}

void trim_log_file(const std::string& path) {
  for (LogFile* file : {&status_log, &order_log}) {
    std::unique_lock lock(file->mutex);
    // The lock stays held through the trim. Paths are compared as text, so an open log must be
    // named just as it was opened to be trimmed under its own mutex.
    if (file->path == path) {
      trim_locked(path);
      return;
    }
  }
  std::lock_guard lock(stray_file_mutex);
  trim_locked(path);
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // n leaves out the terminating zero: "%d ms" with 250 gives 6. The second pass is told 7 and
    // puts the zero on the string's own terminator. A formatting error gives a negative n and an
    // empty result.
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return out;
}

}  // namespace quolva::logs
