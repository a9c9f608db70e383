/*
 * Checks the conversions between numbers and their decimal text with tables of inputs and exact
 * results: reading whole numbers, finding the places of a step size, cutting a value to a number
 * of places, and grouping digits for display. The functions are called on their own and share no
 * state.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

namespace {

TEST(WholeNumbers, AreWholeSigned32BitTexts) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // 2147483648 is one more than the largest signed 32-bit value and must be refused, not wrapped.
  const Case cases[] = {{"0", 0},          {"12", 12},           {"-3", -3},         {"+4", 4},
                        {"", std::nullopt}, {"1a", std::nullopt}, {"abc", std::nullopt}, {"++1", std::nullopt},
                        {"2147483648", std::nullopt}, {" 1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(quolva::parse_int32(c.text), c.value) << c.text;
}

TEST(DecimalPlaces, CountsPlacesOfTheFirstOneAfterThePoint) {
  struct Case {
    const char* text;
    int places;
  };
  // Only a digit 1 counts: "5.01" has it in the second place and gives 2, while "0.00500000" has
  // none and gives 0. A text without a point gives -1, but an empty one gives 0.
  const Case cases[] = {
      {"0.00100000", 3}, {"0.00001000", 5}, {"0.00000001", 8}, {"0.10000000", 1},
      {"1.00000000", 0}, {"10.00000000", 0}, {"0.00500000", 0}, {"", 0},
      {"1", -1},         {"0.00010000", 4}, {"5.01", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(quolva::decimal_places(c.text), c.places) << '"' << c.text << '"';
}

TEST(CutToDecimals, CutsWithoutRoundingPaddingOrExponent) {
  struct Case {
    double value;
    int places;
    const char* text;
  };
  // Negative places count as 0. Digits come from the shortest text that reads back as the same
  // double, so 0.000025 cut to 5 places is 0.00002. Zeros left by a cut stay, as 1e-7 with 3
  // places shows.
  const Case cases[] = {
      {1.23456789, 5, "1.23456"},
      {0.5, 3, "0.5"},
      {2.999, 0, "2"},
      {2.999, -3, "2"},
      {-1.239, 2, "-1.23"},
      {12, 2, "12"},
      {12345678.9, 2, "12345678.9"},
      {12345678, 4, "12345678"},
      {0.00005, 8, "0.00005"},
      {0.000025, 8, "0.000025"},
      {0.000025, 5, "0.00002"},
      {0.129, 2, "0.12"},
      {25000000, 0, "25000000"},
      {1e22, 2, "10000000000000000000000"},
      {1e-7, 8, "0.0000001"},
      {1e-7, 3, "0.000"},
      {0.1, 8, "0.1"},
      {0.1 + 0.2, 20, "0.30000000000000004"},
      {0, 3, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quolva::cut_to_decimals(c.value, c.places), c.text) << c.value << " with " << c.places;
  }
}

TEST(GroupedDecimalText, GroupsTheWholeDigitsAndDropsZerosOnlyWhenAsked) {
  const struct {
    const char* plain;
    bool drop_zeros;
    const char* shown;
  } cases[] = {
      {"1000.00000000", true, "1,000"},
      {"1000.00000000", false, "1,000.00000000"},
      {"2319.04", false, "2,319.04"},
      {"-43012.50", false, "-43,012.50"},
      {"-43012.50", true, "-43,012.5"},
      {"999.5", true, "999.5"},
      {"1234567", false, "1,234,567"},
      {"0.00012000", true, "0.00012"},
      {"0.00000000", true, "0"},
      {"100", true, "100"},
      // No plain decimal: as it is.
      {"1e-07", false, "1e-07"},
      {"—", true, "—"},
      {"", true, ""},
      {"12a4", false, "12a4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quolva::grouped_decimal_text(c.plain, c.drop_zeros), c.shown) << c.plain << " " << c.drop_zeros;
  }
}

}  // namespace
