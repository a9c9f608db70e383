#include "launcher/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/files.h"

namespace quolva::launcher {
namespace {

// Far beyond any sensible window, and small enough that no sum or doubling of
// milliseconds overflows.
constexpr int64_t kLongest_s = 999999999;

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// A whole number of seconds above 0, written without a sign, blanks or leading zeros.
Status read_seconds(const char* name, int64_t& seconds) {
  const std::string_view text = variable(name);
  if (text.empty()) return ok_status();
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.front() < '1' || text.front() > '9' || ec != std::errc() || end != text.data() + text.size()) {
    return Error{std::string(name) + " must be a whole number of seconds above 0, not '" + std::string(text) + "'"};
  }
  if (value > kLongest_s) {
    return Error{std::string(name) + " must be at most " + std::to_string(kLongest_s) + " seconds, not '" +
                 std::string(text) + "'"};
  }
  seconds = value;
  return ok_status();
}

}  // namespace

Result<Settings> settings_from_environment() {
  Settings settings;
  const struct {
    const char* name;
    int64_t Settings::*seconds;
  } windows[] = {
      {"QUOLVA_UPDATE_WAIT_S", &Settings::update_wait_s},
      {"QUOLVA_BACKOFF_START_S", &Settings::backoff_start_s},
      {"QUOLVA_BACKOFF_MAX_S", &Settings::backoff_max_s},
      {"QUOLVA_GOOD_RUN_S", &Settings::good_run_s},
  };
  for (const auto& window : windows) {
    if (auto read = read_seconds(window.name, settings.*window.seconds); !read.ok()) return read.error();
  }
  if (const std::string_view packaged = variable("QUOLVA_PACKAGED_PROGRAM"); !packaged.empty()) {
    settings.packaged_program = std::string(packaged);
    settings.packaged_helper = folder_of(settings.packaged_program) + "/quolva-update";
  }
  if (settings.backoff_max_s < settings.backoff_start_s) {
    return Error{"QUOLVA_BACKOFF_MAX_S (" + std::to_string(settings.backoff_max_s) +
                 ") is below QUOLVA_BACKOFF_START_S (" + std::to_string(settings.backoff_start_s) + ")"};
  }
  // Under systemd's watchdog only a running daemon pings it, so the pauses between
  // restarts stay under a quarter of its timeout: a longer one would have the whole
  // service killed as hung. A value that is not a number of microseconds is no watchdog.
  const std::string_view watchdog = variable("WATCHDOG_USEC");
  uint64_t watchdog_us = 0;
  const auto [end, ec] = std::from_chars(watchdog.data(), watchdog.data() + watchdog.size(), watchdog_us);
  if (!watchdog.empty() && ec == std::errc() && end == watchdog.data() + watchdog.size()) {
    const auto quarter_s = static_cast<int64_t>(std::min<uint64_t>(watchdog_us / 4000000, kLongest_s));
    const int64_t pause_s = std::max<int64_t>(1, quarter_s);
    settings.backoff_max_s = std::min(settings.backoff_max_s, pause_s);
    settings.backoff_start_s = std::min(settings.backoff_start_s, pause_s);
  }
  return settings;
}

}  // namespace quolva::launcher
