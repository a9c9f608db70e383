// Money as exact decimals: the exchange's texts read exactly or refused, written with
// their places and no exponent; arithmetic exact or rounded once, half to even; the
// edges of the range an error, never an infinity. Expected values were worked out
// with Python's decimal module.
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quolva {
namespace {

// Reads a literal the tests take to be valid. The function returns a value, so it cannot use
// ASSERT: a bad text is reported as a failure and the test goes on with a default Decimal.
Decimal d(const char* text) {
  const auto v = Decimal::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Decimal());
}

// Gives a missing result a word of its own, so that a table can hold refusals and amounts in one
// column of texts.
std::string text_of(const std::optional<Decimal>& v) { return v ? v->text() : "nothing"; }

// The largest int64, 9223372036854775807, read as a count of hundred-millionths.
constexpr const char* kMax = "92233720368.54775807";

// An amount is a whole number of units of 0.00000001 plus the places it was written with. The
// places affect only the text: 41000.5 is 4100050000000 units with 1 place, and is written back
// with one digit after the point.
TEST(DecimalText, ExchangeTextsReadExactlyAndWriteBackWithTheirPlaces) {
  struct Case {
    const char* text;
    int64_t units;
    int places;
    const char* written;
  };
  // Two texts do not come back as they went in: the sign of -0.00 and the leading zeros of 007.5
  // are dropped. The lowest amount is the negative of the highest, not the lowest int64.
  const Case cases[] = {
      {"0.01000000", 1000000, 8, "0.01000000"},
      {"41000.5", 4100050000000, 1, "41000.5"},
      {"12", 1200000000, 0, "12"},
      {"-1.50", -150000000, 2, "-1.50"},
      {"0.00000123", 123, 8, "0.00000123"},
      {"10000000000", 1000000000000000000, 0, "10000000000"},
      {"0.10000000000", 10000000, 8, "0.10000000"},  // zeros past the 8th place are no loss
      {"-0.00", 0, 2, "0.00"},
      {"007.5", 750000000, 1, "7.5"},
      {kMax, std::numeric_limits<int64_t>::max(), 8, kMax},
      {"-92233720368.54775807", -std::numeric_limits<int64_t>::max(), 8, "-92233720368.54775807"},
  };
  for (const Case& c : cases) {
    const auto v = Decimal::parse(c.text);
    // This has to stop the test, as the lines below read through the optional.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->units(), c.units) << c.text;
    EXPECT_EQ(v->places(), c.places) << c.text;
    EXPECT_EQ(v->text(), c.written) << c.text;
  }
}

TEST(DecimalText, TextsThatAreNoExactAmountInRangeAreRefused) {
  // Spaces, a plus sign, exponents and a point without digits on both sides are refused, not
  // repaired. 1.000000001 would lose a digit that is not zero. The last text would fit the lowest
  // int64, yet it is refused, which keeps the range the same on both sides of zero.
  const char* refused[] = {"",
                           "-",
                           ".5",
                           "5.",
                           "+1",
                           "1e5",
                           "1E-5",
                           "inf",
                           "NaN",
                           "+Inf",
                           " 1",
                           "1 ",
                           "1,5",
                           "--1",
                           "0x10",
                           "1.2.3",
                           "1.000000001",
                           "92233720369",
                           "92233720368.54775808",
                           "-92233720368.54775808"};
  for (const char* text : refused) EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
}

TEST(DecimalText, OldTextsWithMoreThanEightPlacesRoundHalfToEven) {
  struct Case {
    const char* text;
    const char* rounded;
  };
  // The whole tail decides, not just the ninth digit: 0.0000000250000001 is a little more than 2.5
  // units and gives 3, where an exact tie would go to the even 2. The amount just under the limit
  // is a tie at ...807.5 units, whose even neighbour ...808 is out of range.
  const Case cases[] = {
      {"9.410009765625091", "9.41000977"},
      {"362.45635999999996", "362.45636000"},
      {"927.0780000000001", "927.07800000"},
      {"0.000000005", "0.00000000"},  // a tie goes to the even 0
      {"0.000000015", "0.00000002"},  // and to the even 2
      {"0.0000000250000001", "0.00000003"},
      {"-0.000000035", "-0.00000004"},
      {"92233720368.547758075", "nothing"},  // rounding up would leave the range
      {"1e-5", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(Decimal::parse_rounded(c.text)), c.rounded) << c.text;
}

TEST(DecimalText, FloatsAndDoublesTakeTheTextTheProgramShowsOfThem) {
  // The shortest text that names the float is what is read. Its exact binary value,
  // 0.10000000149..., would show digits nobody entered.
  EXPECT_EQ(text_of(Decimal::of_float(0.1f)), "0.1");
  EXPECT_EQ(text_of(Decimal::of_float(43012.5f)), "43012.5");
  EXPECT_EQ(text_of(Decimal::of_float(1e-7f)), "0.0000001");
  // 0.15 of a unit rounds to zero, and the eight places show that rounding took place.
  EXPECT_EQ(text_of(Decimal::of_float(1.5e-9f)), "0.00000000");
  // The double's own text is 0.30000000000000004, which is rounded to eight places and keeps them
  // all.
  EXPECT_EQ(text_of(Decimal::of_double(0.1 + 0.2)), "0.30000000");
  EXPECT_EQ(text_of(Decimal::of_float(std::numeric_limits<float>::infinity())), "nothing");
  EXPECT_EQ(text_of(Decimal::of_double(std::nan(""))), "nothing");
  EXPECT_EQ(text_of(Decimal::of_float(1e20f)), "nothing");
}

TEST(DecimalArithmetic, AddingIsExactAndKeepsTheLargerPlaces) {
  EXPECT_EQ(text_of(add(d("0.1"), d("0.2"))), "0.3");
  EXPECT_EQ(text_of(add(d("1.5"), d("0.25"))), "1.75");
  EXPECT_EQ(text_of(subtract(d("41000.50"), d("40000"))), "1000.50");
  EXPECT_EQ(text_of(subtract(d("0.00000001"), d("0.00000002"))), "-0.00000001");
  EXPECT_EQ(text_of(add(d(kMax), d("0.00000001"))), "nothing");
  // The result would still fit an int64, as its lowest value, but lies outside the symmetric
  // range.
  EXPECT_EQ(text_of(subtract(d(kMax).negated(), d("0.00000001"))), "nothing");
}

TEST(DecimalArithmetic, RoundingIsHalfToEvenAtThePlacesAsked) {
  struct Case {
    const char* value;
    int places;
    const char* rounded;
  };
  // Ties are exact because the values are decimal: 1.005 is a true tie and goes to the even 1.00,
  // while 1.0051 is past it and goes up. Asking for more places adds zeros. kMax would round up to
  // 92233720369, past the range, and places outside 0 to 8 give nothing.
  const Case cases[] = {
      {"2.5", 0, "2"},      {"3.5", 0, "4"},      {"-2.5", 0, "-2"},     {"-3.5", 0, "-4"},
      {"1.005", 2, "1.00"}, {"1.015", 2, "1.02"}, {"1.0051", 2, "1.01"}, {"1.5", 3, "1.500"},
      {kMax, 0, "nothing"}, {"1", 9, "nothing"},  {"1", -1, "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(d(c.value).rounded(c.places)), c.rounded) << c.value << " " << c.places;
  EXPECT_EQ(d("1.5").padded(8).text(), "1.50000000");
  EXPECT_EQ(d("1.123").padded(2).text(), "1.123");  // padding never rounds
}

TEST(DecimalArithmetic, ProductsAndQuotientsRoundOnceFromTheExactValue) {
  struct Case {
    const char* what;
    std::optional<Decimal> result;
    const char* expected;
  };
  // The results are worked out while the table is built. For the cheap asset's gain the order
  // counts: dividing first would round 0.00000001 / 0.00000123 to 0.00813008 and end at 81300800,
  // while rounding once at the end gives 81300813.00813008. In the product past int64 the middle
  // value is 10^20, so it needs a wider type than the result does.
  const Case cases[] = {
      {"cheap asset in bulk", multiply(d("0.00000123"), d("10000000000"), 8), "12300.00000000"},
      {"dear price, small quantity", multiply(d("98765.43"), d("0.00012345"), 8), "12.19259233"},
      {"tie to even", multiply(d("2.5"), d("1"), 0), "2"},
      {"negative tie", multiply(d("-2.5"), d("1"), 0), "-2"},
      {"past the range", multiply(d("92233720368"), d("2"), 0), "nothing"},
      {"a third", divide(d("1"), d("3"), 8), "0.33333333"},
      {"two thirds", divide(d("2"), d("3"), 8), "0.66666667"},
      {"negative dividend", divide(d("-2"), d("3"), 8), "-0.66666667"},
      {"negative divisor", divide(d("1"), d("-3"), 8), "-0.33333333"},
      {"a tie at the last place", divide(d("0.00000005"), d("2"), 8), "0.00000002"},
      {"the other tie", divide(d("0.00000007"), d("2"), 8), "0.00000004"},
      {"by the smallest step", divide(d("1"), d("0.00000001"), 0), "100000000"},
      {"by zero", divide(d("1"), d("0"), 8), "nothing"},
      {"quotient past the range", divide(d("92233720368"), d("0.1"), 0), "nothing"},
      {"a buy's gain in base", multiply_divide(d("0.01"), d("1000"), d("30000"), 8), "0.00033333"},
      {"a cheap asset's gain", multiply_divide(d("10000000000"), d("0.00000001"), d("0.00000123"), 8),
       "81300813.00813008"},
      {"product past int64, quotient inside", multiply_divide(d("10000000000"), d("10000000000"), d("20000000000"), 0),
       "5000000000"},
      {"by zero again", multiply_divide(d("1"), d("1"), d("0"), 8), "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.result), c.expected) << c.what;
}

TEST(DecimalArithmetic, TradesGiveTheirQuoteAmountAndAveragePrice) {
  // Each term is a quantity and its price: 240 + 160.4 = 400.4 paid for 0.01, which is a mean of
  // 40040.
  const std::vector<DecimalTerm> two_prices = {{d("0.006"), d("40000")}, {d("0.004"), d("40100")}};
  EXPECT_EQ(text_of(sum_of_products(two_prices, 8)), "400.40000000");
  EXPECT_EQ(text_of(weighted_mean(two_prices, 2)), "40040.00");
  const std::vector<DecimalTerm> millionths = {{d("1"), d("0.00000123")}, {d("2"), d("0.00000124")}};
  // 0.00000371 over a quantity of 3 is 0.000001236..., rounded at the eighth place.
  EXPECT_EQ(text_of(weighted_mean(millionths, 8)), "0.00000124");
  EXPECT_EQ(text_of(sum_of_products(millionths, 8)), "0.00000371");
  EXPECT_EQ(text_of(weighted_mean({}, 8)), "nothing");
  // With no quantity there is nothing to divide by, so the mean is unknown; the sum is a known
  // zero.
  const std::vector<DecimalTerm> nothing_traded = {{d("0"), d("30000")}};
  EXPECT_EQ(text_of(weighted_mean(nothing_traded, 8)), "nothing");
  EXPECT_EQ(text_of(sum_of_products(nothing_traded, 8)), "0.00000000");
}

TEST(DecimalArithmetic, ASumThatLeftTheRangeStaysUnknown) {
  DecimalSum sum;
  sum.add(d("1.5"));
  sum.add(d("0.25"));
  EXPECT_EQ(text_of(sum.value()), "1.75");
  // 1.75 more than the maximum leaves the range, and from here on the sum has no value.
  sum.add(d(kMax));
  EXPECT_EQ(text_of(sum.value()), "nothing");
  sum.subtract(d(kMax));  // coming back does not make it known again
  EXPECT_EQ(text_of(sum.value()), "nothing");
}

}  // namespace
}  // namespace quolva
