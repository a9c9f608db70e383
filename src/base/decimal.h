// Exact decimal amounts for money: the exchange's quantities, prices, quote amounts
// and fees, and every figure the ledger makes of them. The trading decision keeps its
// floats; what is recorded, summed and shown of a fill is a Decimal.
//
// A Decimal is a signed count of 1e-8 (the finest step the exchange uses) in an
// int64, with the number of decimals it is written with (0 to 8). Addition and
// subtraction are exact; multiplication and division take the places of their result
// and round once, half to even, from the exact product or quotient. Every operation
// that would leave the range gives nothing: there is no infinity and no not-a-number.
//
// Why a fixed-point int64 and not a library's decimal float: the exchange writes
// every amount with at most 8 decimals, so a count of 1e-8 holds each of them exactly,
// and its range, ±92,233,720,368.54775807, holds what one fill can be: 10^10 units of
// a cheap asset (10^18 counts), a price of 98765.43, the quote amount of a fill worth
// up to 92 billion. An asset priced in millionths (0.00000123) keeps all its digits,
// since the exchange itself states it with 8 decimals, and its average price is
// rounded to the symbol's price places (at most 8). Products and quotients are worked
// out in 128 bits before their one rounding; g++ for 32-bit ARM has no __int128, so
// that wide step uses Boost.Multiprecision's fixed 128-bit integer (header-only, part
// of the Boost the program already uses), and only there. Sums, the work the profit
// figures repeat over every row, stay single int64 additions with an overflow test.
// Measured on the ledger bench (bench/ledger_bench.cpp, which prints all three): the
// figures over 100,000 rows take about 1.4 times as long as the same sums in doubles
// (2.6 against 1.8 ms on the build machine), and Boost's decimal float
// cpp_dec_float_50 takes 7.6 times as long as ours (19.8 ms); reading and writing an
// amount text is 20 times faster than with it, and a value is 16 bytes (its count and
// its places) against 56. GMP's rationals would be exact too, but allocate for every
// value and would be one more library on the box for what an int64 already holds.
//
// Pure values and functions: any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quolva {

class Decimal {
 public:
  static constexpr int kMaxPlaces = 8;
  static constexpr int64_t kUnitsPerOne = 100'000'000;  // counts of 1e-8 in 1

  // Zero, written "0".
  constexpr Decimal() = default;

  // A plain decimal text: an optional '-', digits, and optionally '.' and digits
  // ("0.01000000", "-12", "41000.5"). Its places are the digits after the point, at
  // most 8: further digits must be zeros. Nothing for anything else (a '+', an
  // exponent, "inf", an empty part) or a value out of range. The exchange's texts
  // read this way, exactly.
  static std::optional<Decimal> parse(std::string_view text);
  // The same, but digits past the 8th decimal are rounded half to even (texts the
  // program wrote from doubles before it counted in decimals: "9.410009765625091").
  static std::optional<Decimal> parse_rounded(std::string_view text);
  // The shortest decimal text that reads back as `v` (the text the program shows of
  // it), rounded to 8 places; nothing when `v` is not finite or out of range.
  static std::optional<Decimal> of_float(float v);
  static std::optional<Decimal> of_double(double v);
  // `units` counts of 1e-8 written with `places` decimals; nothing when places is not
  // 0 to 8 or `units` is no multiple of 10^(8 - places).
  static std::optional<Decimal> of_units(int64_t units, int places);
  // The same for counts known to be whole steps of `places` (a value this program
  // made and kept as its units, as the ledger's figures do): not checked again.
  static Decimal of_trusted_units(int64_t units, int places) { return Decimal(units, places); }
  // A whole number, written without decimals.
  static constexpr Decimal whole(int32_t n) { return Decimal(n * kUnitsPerOne, 0); }

  int64_t units() const { return units_; }
  int places() const { return places_; }
  int sign() const { return units_ > 0 ? 1 : units_ < 0 ? -1 : 0; }
  bool is_zero() const { return units_ == 0; }
  // With exactly places() decimals, no exponent: "0.01000000", "-1.5", "12".
  std::string text() const;
  // The nearest double, for the few places that want one (a chart's height).
  double to_double() const;

  // With `places` decimals: more pad with zeros, fewer round half to even. Nothing
  // when places is not 0 to 8 or the rounding leaves the range.
  std::optional<Decimal> rounded(int places) const;
  // With at least `places` decimals (0 to 8): never rounds.
  Decimal padded(int places) const;
  Decimal negated() const { return Decimal(-units_, places_); }

  // By value: 1.5 equals 1.50, as in arithmetic. Compare text() for the written form.
  friend bool operator==(Decimal a, Decimal b) { return a.units_ == b.units_; }
  friend std::strong_ordering operator<=>(Decimal a, Decimal b) { return a.units_ <=> b.units_; }

  // Exact, with the larger places of the two; nothing when the result leaves the
  // range. Inline: the profit figures add up every row of the ledger.
  friend std::optional<Decimal> add(Decimal a, Decimal b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a.units_, b.units_, &sum) || sum == std::numeric_limits<int64_t>::min())
      return std::nullopt;
    return Decimal(sum, a.places_ > b.places_ ? a.places_ : b.places_);
  }

 private:
  constexpr Decimal(int64_t units, int places) : units_(units), places_(static_cast<int8_t>(places)) {}

  int64_t units_ = 0;  // never INT64_MIN, so every value can be negated
  int8_t places_ = 0;
};

std::optional<Decimal> add(Decimal a, Decimal b);
// Exact, as add() is.
inline std::optional<Decimal> subtract(Decimal a, Decimal b) { return add(a, b.negated()); }
// a × b, a ÷ b and a × b ÷ c worked out exactly and rounded once, half to even, to
// `places` (0 to 8). Nothing when the result leaves the range, when places is out of
// bounds, or for a divisor of zero.
std::optional<Decimal> multiply(Decimal a, Decimal b, int places);
std::optional<Decimal> divide(Decimal a, Decimal b, int places);
std::optional<Decimal> multiply_divide(Decimal a, Decimal b, Decimal c, int places);

// For the amounts of several trades, each a pair (quantity, price): Σ quantity ×
// price, and that sum divided by Σ quantity (the average price), each worked out
// exactly and rounded once to `places`. Nothing when a step leaves the range, and
// the mean also for a total quantity of zero.
using DecimalTerm = std::pair<Decimal, Decimal>;
std::optional<Decimal> sum_of_products(std::span<const DecimalTerm> terms, int places);
std::optional<Decimal> weighted_mean(std::span<const DecimalTerm> terms, int places);

// A running total that remembers leaving the range: once it has, value() is nothing
// for good, so a figure over many rows shows as unknown rather than wrong.
class DecimalSum {
 public:
  void add(Decimal v) {
    if (out_of_range_) return;
    const std::optional<Decimal> sum = quolva::add(total_, v);
    if (sum) {
      total_ = *sum;
    } else {
      out_of_range_ = true;
    }
  }
  void subtract(Decimal v) { add(v.negated()); }
  void add(const DecimalSum& other) {
    if (other.out_of_range_) {
      out_of_range_ = true;
    } else {
      add(other.total_);
    }
  }
  std::optional<Decimal> value() const {
    if (out_of_range_) return std::nullopt;
    return total_;
  }

 private:
  Decimal total_;
  bool out_of_range_ = false;
};

}  // namespace quolva
