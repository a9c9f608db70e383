// The log files and the diagnostic log.
//
//   status log  logs/status.txt  "INFO   : " / "ERROR  : " 2024/03/05 09:05:07 file.cpp:42: msg
//   order log   logs/orders.txt  2024/03/05 09:05:07 msg
//   diagnostic  standard error   2024/03/05 09:05:07 msg   (off after start-up unless -v)
//
// Every entry is written with one write under its file's lock, which trimming
// (trim_log_files) takes too, so entries never mix and none is lost while trimming.
// All functions may be called from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quolva::logs {

inline constexpr const char* kStatusLogPath = "logs/status.txt";
inline constexpr const char* kOrderLogPath = "logs/orders.txt";
inline constexpr long kLogLimit_bytes = 20000;

// Opens both log files for appending (created with mode 0666). On failure returns
// false with the system's error text in `error`.
bool open_log_files(std::string& error);
// The same at other paths (tests, tools). Reopening closes the files opened before;
// trim_log_files then trims the files at these paths.
bool open_log_files_at(const std::string& status_path, const std::string& order_path, std::string& error);

// Diagnostic log on or off (standard error).
void set_diagnostic(bool on);
bool diagnostic_enabled();
// Sends each diagnostic entry (date, time, message and line end) to `sink` instead of
// standard error; an empty function restores standard error. Entries reach the sink
// one at a time.
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

enum class Channel { kInfo, kError, kOrder, kDiagnostic };

// Writes one entry. `file` and `line` are the logging statement's position (only the
// status log shows them). A line end is added unless `message` ends with one.
void write_entry(Channel channel, const char* file, int line, std::string_view message);

// Local date and time as "2024/03/05 09:05:07".
std::string timestamp_now();

// trim_log_files: trims each log file to its last 20000 bytes of whole lines.
void trim_log_files();
// The same for one file (for tests and the order of trim_log_files).
void trim_log_file(const std::string& path);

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

}  // namespace quolva::logs

// Loggers. Items are joined with single blanks; LOG_ERRORF takes a printf format.
#define LOG_INFO(...) \
  ::quolva::logs::write_entry(::quolva::logs::Channel::kInfo, __FILE__, __LINE__, ::quolva::logs::join(__VA_ARGS__))
#define LOG_ERROR(...) \
  ::quolva::logs::write_entry(::quolva::logs::Channel::kError, __FILE__, __LINE__, ::quolva::logs::join(__VA_ARGS__))
#define LOG_ERRORF(...) \
  ::quolva::logs::write_entry(::quolva::logs::Channel::kError, __FILE__, __LINE__, ::quolva::logs::format(__VA_ARGS__))
#define LOG_ORDER(...) \
  ::quolva::logs::write_entry(::quolva::logs::Channel::kOrder, __FILE__, __LINE__, ::quolva::logs::join(__VA_ARGS__))
// The diagnostic log; the message is not even built while it is off.
#define LOG_DIAG(...)                                                                   \
  do {                                                                                  \
    if (::quolva::logs::diagnostic_enabled())                                           \
      ::quolva::logs::write_entry(::quolva::logs::Channel::kDiagnostic, __FILE__, __LINE__, \
                                  ::quolva::logs::join(__VA_ARGS__));                   \
  } while (0)
#define LOG_DIAGF(...)                                                                  \
  do {                                                                                  \
    if (::quolva::logs::diagnostic_enabled())                                           \
      ::quolva::logs::write_entry(::quolva::logs::Channel::kDiagnostic, __FILE__, __LINE__, \
                                  ::quolva::logs::format(__VA_ARGS__));                 \
  } while (0)
