// Time zones from the system's zone data: offsets on both sides of each change of
// summer time, in zones east, west and south of UTC, the closing rule used past the
// file's last change, and the calendar days the profit figures count in.
#include "base/time_zone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../test_files.h"

namespace quolva {
namespace {

TEST(TimeZone, OffsetsChangeAtTheMomentSummerTimeStartsAndEnds) {
  struct Case {
    const char* zone;
    int64_t utc_s;
    int32_t offset_s;
  };
  const Case cases[] = {
      {"UTC", 1774746000, 0},
      {"Europe/Berlin", 1774745999, 3600},   // 2026-03-29 00:59:59Z: still winter
      {"Europe/Berlin", 1774746000, 7200},   // 01:00Z: summer
      {"Europe/Berlin", 1792889999, 7200},   // 2026-10-25 00:59:59Z
      {"Europe/Berlin", 1792890000, 3600},
      {"America/New_York", 1772953199, -18000},  // 2026-03-08 06:59:59Z
      {"America/New_York", 1772953200, -14400},
      {"America/New_York", 1793512799, -14400},  // 2026-11-01 05:59:59Z
      {"America/New_York", 1793512800, -18000},
      {"Australia/Sydney", 1775318399, 39600},   // summer ends in April in the south
      {"Australia/Sydney", 1775318400, 36000},
      {"Australia/Sydney", 1791043199, 36000},   // and starts in October
      {"Australia/Sydney", 1791043200, 39600},
      {"Asia/Kolkata", 1797377400, 19800},       // half hours, no summer time
      {"Europe/Berlin", 4118126400, 7200},       // July 2100: past the listed changes
      {"Europe/Berlin", 4102488000, 3600},       // January 2100
  };
  for (const Case& c : cases) {
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone.ok()) << zone.error().text;
    EXPECT_EQ(zone.value().offset_s(c.utc_s), c.offset_s) << c.zone << " at " << c.utc_s;
  }
}

// A version 2 file with no change listed at all and one zone type of +3600: every
// offset comes from its closing rule `rule`, or is +3600 when the rule is refused.
TimeZone zone_of_rule(const std::string& rule) {
  const auto dir = test_files::make_temp_dir("quolva-zone");
  std::string header = std::string("TZif2") + std::string(15, '\0');
  const unsigned char counts[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};
  header.append(reinterpret_cast<const char*>(counts), sizeof counts);
  const unsigned char type[6] = {0, 0, 0x0e, 0x10, 0, 0};  // +3600, standard time
  const std::string block = header + std::string(reinterpret_cast<const char*>(type), 6) + std::string("CET\0", 4);
  test_files::write_all(dir / "Rule", block + block + "\n" + rule + "\n");
  auto zone = TimeZone::load("Rule", dir.string());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(zone.ok()) << rule << ": " << zone.error().text;
  return zone.ok() ? zone.value() : TimeZone();
}

TEST(TimeZone, TheClosingRuleAloneGivesSummerAndWinter) {
  const TimeZone zone = zone_of_rule("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(zone.offset_s(1774745999), 3600);
  EXPECT_EQ(zone.offset_s(1774746000), 7200);
  EXPECT_EQ(zone.offset_s(1792889999), 7200);
  EXPECT_EQ(zone.offset_s(1792890000), 3600);
}

TEST(TimeZone, RuleTimesPastTheirRangeAreNoRule) {
  // Hours run to 167, minutes and seconds to 59; a larger figure (once a signed
  // overflow) leaves the zone on its listed offset.
  struct Case {
    const char* rule;
    int64_t utc_s;     // 2026-07-01 00:00Z, in summer where there is summer time
    int32_t offset_s;
  };
  const Case cases[] = {
      {"IST-5:30", 1782864000, 19800},
      {"IST-5666666666666:30", 1782864000, 3600},
      {"IST-566666666:30", 1782864000, 3600},
      {"XST-999999", 1782864000, 3600},
      {"XST-167", 1782864000, 167 * 3600},
      {"XST-168", 1782864000, 3600},
      {"XST-1:60", 1782864000, 3600},
      {"XST-1:59:60", 1782864000, 3600},
      {"CET-1CEST,M3.5.0/-167,M10.5.0/167", 1782864000, 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/168", 1782864000, 3600},
      {"CET-1CEST-99999999999,M3.5.0,M10.5.0", 1782864000, 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(zone_of_rule(c.rule).offset_s(c.utc_s), c.offset_s) << c.rule;
}

TEST(TimeZone, NamesThatAreNoZoneAreRefusedWithTheName) {
  for (const char* name : {"", "Mars/Olympus", "../etc/passwd", "/etc/localtime", "Europe/Berlin; rm"}) {
    auto zone = TimeZone::load(name);
    ASSERT_FALSE(zone.ok()) << name;
    EXPECT_NE(zone.error().text.find(std::string("\"") + name + "\""), std::string::npos) << zone.error().text;
  }
}

TEST(TimeZone, ALateEveningInUtcIsTheNextDayEastAndTheSameDayWest) {
  const int64_t late_ms = 1797377400000;  // 2026-12-15 23:30Z
  struct Case {
    const char* zone;
    const char* day;
    int64_t day_start_ms;
  };
  const Case cases[] = {
      {"UTC", "2026-12-15", 1797292800000},
      {"Europe/Berlin", "2026-12-16", 1797379200000 - 3600000},
      {"America/New_York", "2026-12-15", 1797292800000 + 5 * 3600000},
  };
  for (const Case& c : cases) {
    auto zone = TimeZone::load(c.zone);
    ASSERT_TRUE(zone.ok());
    const int64_t day = zone.value().day_of(late_ms);
    EXPECT_EQ(day_text(day), c.day) << c.zone;
    EXPECT_EQ(zone.value().day_start_ms(day), c.day_start_ms) << c.zone;
  }
}

TEST(DayText, ReadsOnlyRealDates) {
  EXPECT_EQ(parse_day("1970-01-01"), 0);
  EXPECT_EQ(parse_day("2026-12-16"), 20803);
  EXPECT_EQ(day_text(20803), "2026-12-16");
  EXPECT_EQ(parse_day("2024-02-29"), 19782);
  for (const char* bad : {"", "2026-02-30", "2025-02-29", "2026-13-01", "2026-1-01", "2026/12/16", "2026-12-16x",
                          "16.12.2026"})
    EXPECT_FALSE(parse_day(bad).has_value()) << bad;
}

}  // namespace
}  // namespace quolva
