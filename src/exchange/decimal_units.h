// Fixed-point decimals in units of 1e-8, the exchange's own precision, so lot-size
// and notional checks (multiples of stepSize, minimum notional) compare exactly and
// balances move without rounding drift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quolva::exchange {

inline constexpr int64_t kUnitsPerOne = 100000000;  // 1e8 units make 1.0

// Reads "123", "0.001" or "43000.12345678". Digits past the 8th decimal must be
// zeros. Returns nothing for anything else (signs, exponents, empty text, overflow).
std::optional<int64_t> parse_units(std::string_view text);

// Always 8 decimals: 4300000000000 -> "43000.00000000"; negative values keep a '-'.
std::string format_units(int64_t units);

// floor(a * b / 1e8) for non-negative a and b without a 128-bit type (the build
// also targets 32-bit ARM); exact as long as the result fits in int64.
int64_t multiply_units(int64_t a, int64_t b);

// floor(a * 1e8 / b) for non-negative a and positive b (a quote amount over a
// price gives a quantity), by long division so nothing overflows.
int64_t divide_units(int64_t a, int64_t b);

}  // namespace quolva::exchange
