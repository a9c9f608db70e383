// The program's logs:
//
//   status log  logs/status.txt  "INFO   : " / "ERROR  : " 2024/03/05 09:05:07 file.cpp:42: msg
//   order log   logs/orders.txt  2024/03/05 09:05:07 msg
//   diagnostic  standard error   2024/03/05 09:05:07 msg   (off after start-up unless -v)
//
// Every entry is written with one write, so entries never mix. An entry of the status
// or the order log is one line: control characters in its message are escaped as
// outside_text() escapes them, all but a line end that closes it. Trimming a file
// (trim_files) never makes a writer wait on the disk: entries that come while a file
// is being trimmed are held in memory and appended when the trim is done, so none is
// lost or cut. All member functions may be called from any thread.
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/files.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quolva {

// --- joining items: texts as they are, numbers in their shortest form, one blank between.
inline void append_item(std::string& out, std::string_view s) { out += s; }
inline void append_item(std::string& out, const char* s) { out += s; }
inline void append_item(std::string& out, const std::string& s) { out += s; }
inline void append_item(std::string& out, char c) { out += c; }
inline void append_item(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
  requires(std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_item(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class... Items>
std::string join(const Items&... items) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, append_item(out, items)), ...);
  return out;
}

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A text from outside (the exchange's or a service's words, a peer's close reason, a
// symbol from the stream) as a log line quotes it: its first kQuotedText_chars
// characters ("..." after them when there were more) with every control character
// escaped, so that it can neither end the line nor start one of its own: a line
// feed shows as \n, a carriage return as \r, a tab as \t, another C0 control or
// DEL as \xHH and a C1 control (U+0080 to U+009F) as \u00HH.
inline constexpr std::size_t kQuotedText_chars = 512;
std::string outside_text(std::string_view text);

// Local date and time as "2024/03/05 09:05:07": the form of every log entry.
std::string timestamp_now();
// The same form for a time given in milliseconds since 1970 (a recorded event's time).
std::string timestamp_at(int64_t time_ms);

class Log {
 public:
  static constexpr int64_t kLimit_bytes = 20000;  // what trimming keeps of each file

  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens the status and order logs for appending (a new one with mode 0640; a
  // symbolic link is refused). Until then their entries are dropped. Opening again
  // replaces the files.
  Status open(const std::string& status_path, const std::string& order_path);

  // Status log entries; `file` and `line` are the logging statement's (shown as
  // "file.cpp:42"), filled in by the compiler at the call.
  void info(std::string_view message, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  void error(std::string_view message, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Order log entry; also handed (the message alone) to the order echo, if set.
  void order(std::string_view message);
  // Hands every later order-log message to `echo` as well, on the writer's thread; an
  // empty function stops it. A replay prints its simulated orders through it.
  void set_order_echo(std::function<void(std::string_view)> echo);
  // Diagnostic entries; nothing is built while the diagnostic log is off.
  template <class... Items>
  void diag(const Items&... items) {
    if (diagnostic_on()) diagnostic(join(items...));
  }
  void diagf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void diagnostic(std::string_view message);

  bool diagnostic_on() const { return diagnostic_on_.load(std::memory_order_relaxed); }
  void set_diagnostic(bool on) { diagnostic_on_.store(on, std::memory_order_relaxed); }
  // Sends each diagnostic entry (date, time, message, line end) to `sink` instead of
  // standard error; an empty function restores standard error.
  void set_diagnostic_sink(std::function<void(std::string_view)> sink);

  // Trims the status log, then the order log, to their last kLimit_bytes of whole
  // lines. Its progress and failures go to the diagnostic log.
  void trim_files();

 private:
  struct File {
    Mutex mutex;
    UniqueFd fd GUARDED_BY(mutex);       // append handle
    std::string path GUARDED_BY(mutex);
    bool trimming GUARDED_BY(mutex) = false;
    std::string held_back GUARDED_BY(mutex);  // entries that came during a trim
  };

  void write_to(File& file, std::string_view entry);
  Status open_file(File& file, const std::string& path);
  void trim(File& file);

  File status_;
  File order_;
  std::atomic<bool> diagnostic_on_{true};  // on until start-up turns it off without -v
  Mutex diagnostic_mutex_;
  std::function<void(std::string_view)> diagnostic_sink_ GUARDED_BY(diagnostic_mutex_);
  Mutex order_echo_mutex_;
  std::function<void(std::string_view)> order_echo_ GUARDED_BY(order_echo_mutex_);
};

}  // namespace quolva
