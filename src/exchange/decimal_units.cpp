/*
 * Converts between decimal texts and int64 counts of 1e-8, and multiplies and divides such counts,
 * in integer arithmetic throughout. Parsing refuses what it cannot hold exactly, while products
 * and quotients drop whatever lies below one unit.
 */
#include "exchange/decimal_units.h"

#include <limits>

namespace quolva::exchange {

std::optional<int64_t> parse_units(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t whole = 0;
  size_t i = 0;
  bool any_digit = false;
  for (; i < text.size() && text[i] != '.'; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is 9223372035, so one more digit leaves at most 92233720359, and the closing
    // multiplication plus the fraction still fits.
    if (whole > (kMax / kUnitsPerOne - 9) / 10) return std::nullopt;
    whole = whole * 10 + (c - '0');
    any_digit = true;
  }
  int64_t fraction = 0;
  int64_t scale = kUnitsPerOne;
  if (i < text.size()) {  // text[i] == '.'
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return std::nullopt;
      any_digit = true;
      if (scale > 1) {
        // The worth of the current decimal place: in "0.001" it has fallen to 100000 at the 1.
        scale /= 10;
        fraction += (c - '0') * scale;
      } else if (c != '0') {
        return std::nullopt;
      }
    }
  }
  if (!any_digit) return std::nullopt;
  return whole * kUnitsPerOne + fraction;
}

std::string format_units(int64_t units) {
  std::string sign;
  uint64_t value = static_cast<uint64_t>(units);
  if (units < 0) {
    sign = "-";
    // Negated as unsigned because the lowest int64 has no positive counterpart.
    value = 0 - value;
  }
  std::string fraction = std::to_string(value % kUnitsPerOne);
  fraction.insert(0, 8 - fraction.size(), '0');
  return sign + std::to_string(value / kUnitsPerOne) + "." + fraction;
}

int64_t multiply_units(int64_t a, int64_t b) {
  // a*b/1e8 = a_hi*b + a_lo*b_hi + a_lo*b_lo/1e8, where x = x_hi*1e8 + x_lo;
  // every partial product stays far below 2^63 for realistic prices and sizes.
  int64_t a_hi = a / kUnitsPerOne, a_lo = a % kUnitsPerOne;
  int64_t b_hi = b / kUnitsPerOne, b_lo = b % kUnitsPerOne;
  // 1.5 by 2.5 gives 250000000 + 100000000 + 25000000 = 375000000, or 3.75.
  return a_hi * b + a_lo * b_hi + (a_lo * b_lo) / kUnitsPerOne;
}

int64_t divide_units(int64_t a, int64_t b) {
  int64_t result = a / b;
  int64_t remainder = a % b;
  for (int digit = 0; digit < 8; ++digit) {  // one decimal place per round
    remainder *= 10;
    // The remainder starts each round below b, so exactly one digit is appended: 1.0 over 3.0 ends
    // as 33333333.
    result = result * 10 + remainder / b;
    remainder %= b;
  }
  return result;
}

}  // namespace quolva::exchange
