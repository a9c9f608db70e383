// A time zone read from the C library's zone data (TZif files under
// /usr/share/zoneinfo), so that days can be counted in the operator's zone without
// touching the process's TZ, which the logs' local times depend on.
//
// A zone is its transitions (UTC offset from a moment on) and, for moments past the
// last one, the file's closing rule ("CET-1CEST,M3.5.0,M10.5.0/3"). Immutable once
// loaded: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quolva {

class TimeZone {
 public:
  // UTC, with no file.
  TimeZone();

  // The zone `name` ("Europe/Berlin", "UTC") from `zoneinfo_dir`. Fails with a text
  // naming the zone for a name that is not a zone file name (empty, absolute, "..")
  // or a file that is missing or not TZif.
  static Result<TimeZone> load(const std::string& name, const std::string& zoneinfo_dir = "/usr/share/zoneinfo");

  const std::string& name() const { return name_; }
  // The zone's offset from UTC at the moment `utc_s` (seconds since the epoch).
  int32_t offset_s(int64_t utc_s) const;
  // The zone's calendar day of the moment `utc_ms`, as days since 1970-01-01.
  int64_t day_of(int64_t utc_ms) const;
  // The UTC moment in ms at which the zone's day `day` begins.
  int64_t day_start_ms(int64_t day) const;

 private:
  struct Transition {
    int64_t at_s;     // UTC seconds from which `offset_s` holds
    int32_t offset_s;
  };
  // The rule for moments past the last transition; `dst` false: one fixed offset.
  struct Rule {
    int32_t std_offset_s = 0;
    bool dst = false;
    int32_t dst_offset_s = 0;
    int month[2] = {0, 0}, week[2] = {0, 0}, weekday[2] = {0, 0};  // [0] start, [1] end of summer time
    int32_t at_s[2] = {7200, 7200};  // local time of day of each change
  };
  static std::optional<Rule> parse_rule(const std::string& text);
  int32_t rule_offset_s(int64_t utc_s) const;

  std::string name_ = "UTC";
  std::vector<Transition> transitions_;  // oldest first
  int32_t first_offset_s_ = 0;           // before the first transition
  std::optional<Rule> rule_;
};

// Days since 1970-01-01 of a calendar date, and back. Pure.
int64_t days_from_civil(int year, int month, int day);
void civil_from_days(int64_t days, int& year, int& month, int& day);
// "2026-12-16" for a day number; the date text's day number, or nothing when it is
// not such a date.
std::string day_text(int64_t day);
std::optional<int64_t> parse_day(const std::string& text);

}  // namespace quolva
