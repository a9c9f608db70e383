// Numbers as texts: the exchange's decimal texts read, and the program's own number
// layouts written. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quolva {

// The text as a 32-bit float, or nothing when it is not wholly a finite number
// (infinity and not-a-number count as unreadable, as does an out-of-range value). A
// leading '+' is accepted.
std::optional<float> parse_float32(std::string_view text);

// A decimal integer with an optional sign that fills the whole text and fits in 32
// bits; nothing otherwise.
std::optional<int32_t> parse_int32(std::string_view text);

// The text as a 64-bit float; a text that does not read as a finite number gives 0.
double parse_float64_or_zero(std::string_view text);

// The shortest decimal text that reads back as the same float: plain notation when
// 1e-6 <= |v| < 1e21 (compared as float), else exponent form without leading zeros
// in the exponent ("1e-7", "1.5e-7", "1e+21"). 0 and -0 are "0" and "-0".
// Precondition: v is finite. This is the form of every float the program writes as
// JSON.
std::string float_text(float v);

// The shortest text that reads back as the same double, always in plain notation:
// 0.000025 stays "0.000025", 1e20 is "100000000000000000000", a whole number has no
// point. Not-a-number and infinities are "NaN", "+Inf", "-Inf".
std::string plain_decimal_text(double v);
// The same for a float: 0.1f is "0.1", 1e-7f is "0.0000001". This is the value the
// dashboard shows of a price, as digits an exact decimal can take up.
std::string plain_float_text(float v);

// The decimal places an exchange quantity text such as "0.00100000" encodes (3): the
// position of the first '1' less one when a '.' comes before it, else 0. "" gives 0,
// "1" gives -1, "0.00500000" gives 0 (no 1 at all).
int decimal_places(std::string_view quantity_text);

// `value` cut (never rounded) to at most `places` decimals, in plain notation with no
// exponent and no padding zeros; places < 1 drops the point and all after it.
// (1.23456789, 5) -> "1.23456", (2.999, 0) -> "2", (25000000, 0) -> "25000000".
// Cutting keeps an order from asking for more than the balance holds.
std::string cut_to_decimals(double value, int places);

// A plain decimal text as people read an amount: the whole digits grouped by three
// with commas and, when `drop_zeros`, the zeros after the point (and a point left
// bare) dropped. ("1000.00000000", true) -> "1,000", ("-43012.50", false) ->
// "-43,012.50". A text with an exponent, or that is no plain decimal, comes back as
// it is.
std::string grouped_decimal_text(std::string_view plain, bool drop_zeros);

}  // namespace quolva
