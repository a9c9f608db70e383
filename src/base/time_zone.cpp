/*
 * Loads a time zone from a TZif file and answers its offset from UTC at a moment, the local day of
 * a moment and the start of a local day. load turns the file's body into a list of transitions and
 * its footer into a rule; offset_s searches the list and goes to the rule from the last transition
 * on. Days are whole numbers counted from 1970-01-01, which days_from_civil and civil_from_days
 * convert to and from calendar dates.
 */
#include "base/time_zone.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/files.h"

namespace quolva {

int64_t days_from_civil(int year, int month, int day) {
  // Howard Hinnant's algorithm: exact for every proleptic Gregorian date.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so a negative year is first lowered by 399 to land in the
  // right 400-year cycle: year -1 belongs to cycle -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The year is counted from March, which puts the leap day at its very end, where it shifts no
  // other month. April 1 is month 1: (153 + 2) / 5 = 31 days after March 1.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468: cycle 4, day 135080 of it, year 369, day
// 306 of the March-based year, month 10, which is January 1. January and February then add one to
// the year: 1600 + 369 + 1 = 1970.
void civil_from_days(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // The corrections take out the leap days so that 365 divides evenly. The last one matters only
  // on the cycle's final day, 146096, which would otherwise give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

std::string day_text(int64_t day) {
  int y, m, d;
  civil_from_days(day, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::optional<int64_t> parse_day(const std::string& text) {
  int y = 0, m = 0, d = 0;
  char end = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &end) != 3) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const int64_t days = days_from_civil(y, m, d);
  int yy, mm, dd;
  // days_from_civil lets a day beyond the month's end run into the next month, so converting back
  // exposes it: 2026-02-30 returns as March 2. The year needs no comparison, because December has
  // all 31 days.
  civil_from_days(days, yy, mm, dd);
  if (mm != m || dd != d) return std::nullopt;  // 2026-02-30
  return days;
}

namespace {

// Rounds down where '/' truncates, so moments before 1970 fall in the right day: -1 second is day
// -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Big-endian reading of the TZif file's integers.
class Reader {
 public:
  // Keeps a reference, so the data must outlive the reader. take and skip check no bounds; the
  // caller asks has first for everything it is about to read.
  explicit Reader(const std::string& data) : data_(data) {}
  bool has(size_t n) const { return pos_ + n <= data_.size(); }
  int64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += bytes;
    // Four-byte values are sign-extended, since offsets west of UTC are negative: FFFFF1F0 reads
    // as -3600. Single bytes stay 0 to 255.
    if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  void skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

struct Counts {
  int64_t isut, isstd, leap, time, type, chars;
};

bool read_header(Reader& in, char& version, Counts& c) {
  if (!in.has(44)) return false;
  const std::string magic = {static_cast<char>(in.take(1)), static_cast<char>(in.take(1)),
                             static_cast<char>(in.take(1)), static_cast<char>(in.take(1))};
  if (magic != "TZif") return false;
  version = static_cast<char>(in.take(1));
  in.skip(15);
  // A braced list is evaluated left to right, so the fields of Counts must stay in the file's
  // order.
  c = {in.take(4), in.take(4), in.take(4), in.take(4), in.take(4), in.take(4)};
  // At least one type is required because load takes the first type's offset without a further
  // check.
  return c.isut >= 0 && c.isstd >= 0 && c.leap >= 0 && c.time >= 0 && c.type > 0 && c.chars >= 0;
}

// The size of everything between a header and what follows it. load skips the first block by this
// number and checks the block it reads against it, so it must match load's reads.
size_t body_bytes(const Counts& c, size_t time_bytes) {
  return static_cast<size_t>(c.time) * (time_bytes + 1) + static_cast<size_t>(c.type) * 6 +
         static_cast<size_t>(c.chars) + static_cast<size_t>(c.leap) * (time_bytes + 4) +
         static_cast<size_t>(c.isstd) + static_cast<size_t>(c.isut);
}

// A rule's "[+-]hh[:mm[:ss]]" at `pos`, in seconds. Hours run to 167 at most (the
// extended form zone files may use for the time of a change), minutes and seconds to
// 59; anything larger is no rule, and can never overflow the sum.
std::optional<int32_t> hms(const std::string& s, size_t& pos) {
  static constexpr int32_t kLargest[] = {167, 59, 59};
  static constexpr int32_t kUnit_s[] = {3600, 60, 1};
  int sign = 1;
  // The sign covers the whole time, not just the hours: "-3:30" is -12600 seconds.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) sign = s[pos++] == '-' ? -1 : 1;
  int32_t total = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t start = pos;
    int32_t v = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      v = v * 10 + (s[pos++] - '0');
      // Checked after each digit, so v never grows past 1679 before a long run of digits is
      // refused.
      if (v > kLargest[part]) return std::nullopt;
    }
    if (pos == start) return part == 0 ? std::nullopt : std::optional<int32_t>(sign * total);
    total += v * kUnit_s[part];
    if (pos >= s.size() || s[pos] != ':') break;
    ++pos;
  }
  return sign * total;
}

// Moves pos past a zone's abbreviation, either three or more letters or any text in angle brackets
// such as "<+03>". The text itself isn't kept.
bool zone_abbreviation(const std::string& s, size_t& pos) {
  if (pos < s.size() && s[pos] == '<') {
    const size_t end = s.find('>', pos);
    if (end == std::string::npos) return false;
    pos = end + 1;
    return true;
  }
  const size_t start = pos;
  while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos - start >= 3;
}

}  // namespace

TimeZone::TimeZone() = default;

// Reads a footer such as "CET-1CEST,M3.5.0,M10.5.0/3": standard offset 3600, summer offset 7200,
// changes on the last Sundays of March and October, the second at 10800 seconds local time. Index
// 0 is the start of summer time and 1 its end.
std::optional<TimeZone::Rule> TimeZone::parse_rule(const std::string& s) {
  Rule rule;
  size_t pos = 0;
  if (!zone_abbreviation(s, pos)) return std::nullopt;
  const auto std_offset = hms(s, pos);
  if (!std_offset) return std::nullopt;
  rule.std_offset_s = -*std_offset;  // the rule counts west of UTC as positive
  if (pos == s.size()) return rule;
  if (!zone_abbreviation(s, pos)) return std::nullopt;
  rule.dst = true;
  // Summer time is one hour ahead unless the rule states its own offset.
  rule.dst_offset_s = rule.std_offset_s + 3600;
  if (pos < s.size() && s[pos] != ',') {
    const auto dst_offset = hms(s, pos);
    if (!dst_offset) return std::nullopt;
    rule.dst_offset_s = -*dst_offset;
  }
  for (int k = 0; k < 2; ++k) {
    // Only the month-week-day form is read: the zone files use no other.
    if (pos + 1 >= s.size() || s[pos] != ',' || s[pos + 1] != 'M') return std::nullopt;
    pos += 2;
    int m = 0, w = 0, d = 0, used = 0;
    // %n stores how many characters were read without adding to the count sscanf returns, hence 3;
    // pos then moves on by that number.
    if (std::sscanf(s.c_str() + pos, "%d.%d.%d%n", &m, &w, &d, &used) != 3) return std::nullopt;
    if (m < 1 || m > 12 || w < 1 || w > 5 || d < 0 || d > 6) return std::nullopt;
    pos += static_cast<size_t>(used);
    rule.month[k] = m;
    rule.week[k] = w;
    rule.weekday[k] = d;
    if (pos < s.size() && s[pos] == '/') {
      ++pos;
      const auto at = hms(s, pos);
      if (!at) return std::nullopt;
      rule.at_s[k] = *at;
    }
  }
  return pos == s.size() ? std::optional<Rule>(rule) : std::nullopt;
}

Result<TimeZone> TimeZone::load(const std::string& name, const std::string& zoneinfo_dir) {
  // The name becomes part of a path, so a leading '/' and ".." are refused to keep it below
  // zoneinfo_dir.
  const bool plain = !name.empty() && name.front() != '/' && name.find("..") == std::string::npos &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
                              c == '+';
                     });
  if (!plain) return Error{"time_zone: \"" + name + "\" is not a zone name such as Europe/Berlin"};
  if (name == "UTC") return TimeZone();
  const std::string path = zoneinfo_dir + "/" + name;
  auto text = read_file(path);
  if (!text.ok()) return Error{"time_zone: unknown zone \"" + name + "\" (" + text.error().text + ")"};
  const std::string& data = text.value();
  const Error bad{"time_zone: " + path + " is not a zone file"};

  Reader in(data);
  char version = 0;
  Counts c{};
  if (!read_header(in, version, c)) return bad;
  size_t time_bytes = 4;
  if (version >= '2') {
    // The second, 64-bit block follows the first; only it is read.
    if (!in.has(body_bytes(c, 4))) return bad;
    in.skip(body_bytes(c, 4));
    if (!read_header(in, version, c)) return bad;
    time_bytes = 8;
  }
  // This one check covers all the takes and skips of the body below.
  if (!in.has(body_bytes(c, time_bytes))) return bad;
  std::vector<int64_t> times;
  for (int64_t k = 0; k < c.time; ++k) times.push_back(in.take(time_bytes));
  std::vector<int> type_of;
  for (int64_t k = 0; k < c.time; ++k) type_of.push_back(static_cast<int>(in.take(1)));
  std::vector<int32_t> offsets;
  for (int64_t k = 0; k < c.type; ++k) {
    offsets.push_back(static_cast<int32_t>(in.take(4)));
    in.skip(2);
  }
  // Must end exactly at the body's end, because the footer is looked for there.
  in.skip(static_cast<size_t>(c.chars) + static_cast<size_t>(c.leap) * (time_bytes + 4) +
          static_cast<size_t>(c.isstd) + static_cast<size_t>(c.isut));

  TimeZone zone;
  zone.name_ = name;
  zone.first_offset_s_ = offsets.front();
  for (size_t k = 0; k < times.size(); ++k) {
    // The type number comes from the file and is used as an index, so it's checked against the
    // table first.
    if (type_of[k] >= static_cast<int>(offsets.size())) return bad;
    zone.transitions_.push_back({times[k], offsets[static_cast<size_t>(type_of[k])]});
  }
  if (time_bytes == 8 && in.pos() < data.size() && data[in.pos()] == '\n') {
    const size_t end = data.find('\n', in.pos() + 1);
    if (end != std::string::npos) {
      const std::string footer = data.substr(in.pos() + 1, end - in.pos() - 1);
      // A footer parse_rule can't read doesn't fail the load; the last transition's offset then
      // holds for all later times.
      if (!footer.empty()) zone.rule_ = parse_rule(footer);
    }
  }
  return zone;
}

// Call only when rule_ is set. The year is taken in standard time, and both of its changes are
// worked out as UTC moments before they are compared.
int32_t TimeZone::rule_offset_s(int64_t utc_s) const {
  const Rule& r = *rule_;
  if (!r.dst) return r.std_offset_s;
  int year, month, day;
  civil_from_days(floor_div(utc_s + r.std_offset_s, 86400), year, month, day);
  // The UTC moment of change k in `year`: the w-th weekday d of the month (5: the
  // last), at the local time the rule gives in the time then in force.
  auto change_s = [&](int k) {
    const int64_t first = days_from_civil(year, r.month[k], 1);
    const int first_weekday = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    // October 2024 starts on a Tuesday (2), so the first Sunday is the 6th; week 5 adds 28 days
    // and reaches November 3, and the loop below steps back to October 27.
    int64_t d = first + (r.weekday[k] - first_weekday + 7) % 7 + 7 * (r.week[k] - 1);
    const int next_month = r.month[k] == 12 ? 1 : r.month[k] + 1;
    const int64_t month_end = days_from_civil(r.month[k] == 12 ? year + 1 : year, next_month, 1);
    while (d >= month_end) d -= 7;
    // The start is given in standard time and the end in summer time: an end at 3:00 with a summer
    // offset of two hours is 1:00 UTC.
    return d * 86400 + r.at_s[k] - (k == 0 ? r.std_offset_s : r.dst_offset_s);
  };
  const int64_t start = change_s(0), end = change_s(1);
  // Where the start comes later in the year than the end, as in the southern hemisphere, summer
  // time runs across the new year.
  const bool summer = start < end ? (utc_s >= start && utc_s < end) : (utc_s < end || utc_s >= start);
  return summer ? r.dst_offset_s : r.std_offset_s;
}

int32_t TimeZone::offset_s(int64_t utc_s) const {
  if (transitions_.empty() || utc_s < transitions_.front().at_s) {
    if (transitions_.empty() && rule_) return rule_offset_s(utc_s);
    return first_offset_s_;
  }
  if (utc_s >= transitions_.back().at_s && rule_) return rule_offset_s(utc_s);
  // Finds the first transition after utc_s; the one before it is in force. It exists because
  // earlier moments have already returned, and the search needs the transitions in ascending
  // order.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc_s,
                                      [](int64_t t, const Transition& tr) { return t < tr.at_s; });
  return std::prev(after)->offset_s;
}

int64_t TimeZone::day_of(int64_t utc_ms) const {
  const int64_t utc_s = floor_div(utc_ms, 1000);
  return floor_div(utc_s + offset_s(utc_s), 86400);
}

int64_t TimeZone::day_start_ms(int64_t day) const {
  // Local midnight less the offset of that moment; the offset is taken again at the
  // first guess, which settles days that begin at a change of offset.
  int64_t guess = day * 86400 - offset_s(day * 86400);
  // Take a change from +12 to +13 hours at 2:00 local time. The first guess uses +13 and lands
  // before the change, where the offset is +12, so the day starts 12 hours before midnight UTC.
  guess = day * 86400 - offset_s(guess);
  return guess * 1000;
}

}  // namespace quolva
