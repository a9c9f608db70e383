#include "base/decimal.h"

#include <charconv>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/number_text.h"

namespace quolva {

namespace {

namespace mp = boost::multiprecision;

// 128 bits of magnitude and a sign: a product of two counts (below 2^126) fits, and so
// does a count times a power of ten up to 10^18.
using Wide = mp::int128_t;

constexpr int64_t kMaxUnits = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxWhole = kMaxUnits / Decimal::kUnitsPerOne;

constexpr int64_t kPowersOfTen[] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000,
                                    100000000000000000,
                                    1000000000000000000};

bool valid_places(int places) { return places >= 0 && places <= Decimal::kMaxPlaces; }

// The counts of 1e-8 in one step of the last of `places` decimals.
int64_t step_of(int places) { return kPowersOfTen[Decimal::kMaxPlaces - places]; }

// n ÷ d rounded half to even, for d > 0.
Wide divide_half_even(const Wide& n, const Wide& d) {
  Wide quotient = n / d;  // toward zero
  const Wide twice_rest = mp::abs(n % d) * 2;
  if (twice_rest > d || (twice_rest == d && (mp::abs(quotient) & 1) != 0)) quotient += n < 0 ? -1 : 1;
  return quotient;
}

// `steps` of the last of `places` decimals, when they fit.
std::optional<Decimal> of_steps(const Wide& steps, int places) {
  const int64_t step = step_of(places);
  if (mp::abs(steps) > kMaxUnits / step) return std::nullopt;
  return Decimal::of_units(static_cast<int64_t>(steps) * step, places);
}

// A product of two counts is in 1e-16; `places` decimals are a step of 10^(16 - places) of it.
std::optional<Decimal> round_product(const Wide& product, int places) {
  return of_steps(divide_half_even(product, Wide(kPowersOfTen[2 * Decimal::kMaxPlaces - places])), places);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Decimal> parse_text(std::string_view text, bool round_past_last) {
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  const size_t whole_start = at;
  int64_t whole = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    whole = whole * 10 + (text[at] - '0');
    if (whole > kMaxWhole) return std::nullopt;
  }
  if (at == whole_start) return std::nullopt;
  int64_t fraction = 0;  // in 1e-8
  int places = 0;
  bool round_up = false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t fraction_start = at;
    int first_past = -1;     // the 9th decimal
    bool more_past = false;  // a digit other than 0 after it
    for (; at < text.size() && is_digit(text[at]); ++at) {
      const int digit = text[at] - '0';
      const size_t position = at - fraction_start;
      if (position < static_cast<size_t>(Decimal::kMaxPlaces)) {
        fraction = fraction * 10 + digit;
        ++places;
      } else if (!round_past_last && digit != 0) {
        return std::nullopt;
      } else if (first_past < 0) {
        first_past = digit;
      } else if (digit != 0) {
        more_past = true;
      }
    }
    if (at == fraction_start) return std::nullopt;
    fraction *= kPowersOfTen[Decimal::kMaxPlaces - places];
    round_up = first_past > 5 || (first_past == 5 && (more_past || fraction % 2 != 0));
  }
  if (at != text.size()) return std::nullopt;
  int64_t units = 0;
  if (__builtin_add_overflow(whole * Decimal::kUnitsPerOne, fraction + (round_up ? 1 : 0), &units)) return std::nullopt;
  return Decimal::of_units(negative ? -units : units, places);
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) { return parse_text(text, false); }

std::optional<Decimal> Decimal::parse_rounded(std::string_view text) { return parse_text(text, true); }

std::optional<Decimal> Decimal::of_float(float v) { return parse_rounded(plain_float_text(v)); }

std::optional<Decimal> Decimal::of_double(double v) { return parse_rounded(plain_decimal_text(v)); }

std::optional<Decimal> Decimal::of_units(int64_t units, int places) {
  if (!valid_places(places) || units == std::numeric_limits<int64_t>::min() || units % step_of(places) != 0)
    return std::nullopt;
  return Decimal(units, places);
}

std::string Decimal::text() const {
  const uint64_t magnitude = units_ < 0 ? 0 - static_cast<uint64_t>(units_) : static_cast<uint64_t>(units_);
  std::string out = units_ < 0 ? "-" : "";
  out += std::to_string(magnitude / kUnitsPerOne);
  if (places_ > 0) {
    const std::string fraction = std::to_string(magnitude % kUnitsPerOne + kUnitsPerOne);  // "1" and 8 digits
    out += '.';
    out.append(fraction, 1, static_cast<size_t>(places_));
  }
  return out;
}

double Decimal::to_double() const {
  // Whole and fraction apart: each converts exactly, so only the sum rounds.
  return static_cast<double>(units_ / kUnitsPerOne) +
         static_cast<double>(units_ % kUnitsPerOne) / static_cast<double>(kUnitsPerOne);
}

std::optional<Decimal> Decimal::rounded(int places) const {
  if (!valid_places(places)) return std::nullopt;
  if (places >= places_) return Decimal(units_, places);
  return of_steps(divide_half_even(Wide(units_), Wide(step_of(places))), places);
}

Decimal Decimal::padded(int places) const {
  return places > places_ && valid_places(places) ? Decimal(units_, places) : *this;
}

std::optional<Decimal> multiply(Decimal a, Decimal b, int places) {
  if (!valid_places(places)) return std::nullopt;
  return round_product(Wide(a.units()) * b.units(), places);
}

std::optional<Decimal> divide(Decimal a, Decimal b, int places) {
  if (!valid_places(places) || b.is_zero()) return std::nullopt;
  // a ÷ b in steps of 10^-places: a.units × 10^places ÷ b.units.
  Wide numerator = Wide(a.units()) * kPowersOfTen[places];
  Wide denominator = b.units();
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return of_steps(divide_half_even(numerator, denominator), places);
}

std::optional<Decimal> multiply_divide(Decimal a, Decimal b, Decimal c, int places) {
  if (!valid_places(places) || c.is_zero()) return std::nullopt;
  // a × b ÷ c in steps of 10^-places: a.units × b.units ÷ (c.units × 10^(8 - places)).
  Wide numerator = Wide(a.units()) * b.units();
  Wide denominator = Wide(c.units()) * step_of(places);
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return of_steps(divide_half_even(numerator, denominator), places);
}

namespace {

// Σ quantity × price in 1e-16, and Σ quantity; nothing when the sum would no longer
// fit the wide type (far beyond any order's trades).
std::optional<std::pair<Wide, Wide>> sums_of(std::span<const DecimalTerm> terms) {
  static const Wide kLimit = Wide(1) << 126;
  Wide products = 0, quantities = 0;
  for (const auto& [quantity, price] : terms) {
    if (mp::abs(products) >= kLimit || mp::abs(quantities) >= kLimit) return std::nullopt;
    products += Wide(quantity.units()) * price.units();
    quantities += quantity.units();
  }
  return std::pair(products, quantities);
}

}  // namespace

std::optional<Decimal> sum_of_products(std::span<const DecimalTerm> terms, int places) {
  const auto sums = sums_of(terms);
  if (!sums || !valid_places(places)) return std::nullopt;
  return round_product(sums->first, places);
}

std::optional<Decimal> weighted_mean(std::span<const DecimalTerm> terms, int places) {
  const auto sums = sums_of(terms);
  if (!sums || !valid_places(places) || sums->second == 0) return std::nullopt;
  // (Σ q × p in 1e-16) ÷ (Σ q in 1e-8) is the mean in 1e-8; in steps of 10^-places
  // the divisor takes another 10^(8 - places).
  Wide numerator = sums->first;
  Wide denominator = sums->second * step_of(places);
  if (denominator < 0) {
    numerator = -numerator;
    denominator = -denominator;
  }
  return of_steps(divide_half_even(numerator, denominator), places);
}

}  // namespace quolva
