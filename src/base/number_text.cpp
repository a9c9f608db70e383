/*
 * Reads decimal texts into numbers and lays numbers out as text, on std::from_chars and
 * std::to_chars, so the locale plays no part. The float writers share one path: zero is settled
 * first, shortest_digits splits the magnitude into digits and an exponent, and a layout function
 * places the point. cut_to_decimals and grouped_decimal_text then edit finished text instead of
 * doing arithmetic, so they bring in no rounding of their own.
 */
#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quolva {

namespace {

template <class T>
std::optional<T> parse(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end test refuses "1.5x". It also
  // reads "inf" and "nan" without an error, which is why isfinite is asked as well.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The shortest round-trip digits of a positive finite value, as std::to_chars gives
// them in scientific form: value = d.ddd × 10^exponent. std::to_chars's fixed form is
// not shortest for large values, so the layouts below are built from these.
struct ShortestDigits {
  std::string digits;  // significant digits, no point, no sign
  int exponent = 0;
};

// For 1234.5 to_chars writes "1.2345e+03", which becomes digits "12345" and exponent 3.
template <class T>
ShortestDigits shortest_digits(T magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  ShortestDigits out;
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exp = text.substr(e + 1);
  // from_chars takes no leading '+'; left in place, it would make the read fail and the exponent
  // stay 0.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

// Three cases by where the point falls: digits "25" with exponent 6 get five zeros appended
// ("2500000"), "12345" with exponent 3 is split after four digits ("1234.5"), and "25" with
// exponent -5 gets four zeros after "0." ("0.000025").
std::string plain_layout(const ShortestDigits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= n - 1) return d.digits + std::string(static_cast<size_t>(d.exponent - (n - 1)), '0');
  if (d.exponent >= 0) {
    const auto whole = static_cast<size_t>(d.exponent + 1);
    return d.digits.substr(0, whole) + "." + d.digits.substr(whole);
  }
  return "0." + std::string(static_cast<size_t>(-d.exponent - 1), '0') + d.digits;
}

std::string exponent_layout(const ShortestDigits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

std::optional<float> parse_float32(std::string_view text) { return parse<float>(text); }

std::optional<int32_t> parse_int32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double parse_float64_or_zero(std::string_view text) { return parse<double>(text).value_or(0.0); }

std::string float_text(float v) {
  // Zero lies below the plain range and would otherwise come out as "0e+0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const float magnitude = std::fabs(v);
  const ShortestDigits d = shortest_digits(magnitude);
  std::string out = std::signbit(v) ? "-" : "";
  // The bounds are float literals on purpose: 1e-6f is slightly less than the double 1e-6, so a
  // double bound would push that very value into exponent form.
  out += magnitude >= 1e-6f && magnitude < 1e21f ? plain_layout(d) : exponent_layout(d);
  return out;
}

namespace {

template <class T>
std::string plain_text(T v) {
  // These must leave before shortest_digits, which relies on an 'e' that the texts of infinity and
  // not-a-number lack.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out = std::signbit(v) ? "-" : "";
  out += plain_layout(shortest_digits(std::fabs(v)));
  return out;
}

}  // namespace

std::string plain_decimal_text(double v) { return plain_text(v); }

std::string plain_float_text(float v) { return plain_text(v); }

int decimal_places(std::string_view quantity_text) {
  const auto p1 = quantity_text.find('1');
  const auto pd = quantity_text.find('.');
  const long one = p1 == std::string_view::npos ? -1 : static_cast<long>(p1);
  const long point = pd == std::string_view::npos ? -1 : static_cast<long>(pd);
  // For "0.00100000" the '1' is at 4 and the point at 1, giving 3. A missing character counts as
  // -1, so "1" gives 0 - 1 = -1, which cut_to_decimals treats like 0.
  return point < one ? static_cast<int>(one - 1) : 0;
}

std::string cut_to_decimals(double value, int places) {
  std::string text = plain_decimal_text(value);
  // With -1 the new length below is exactly the point's position, so the point goes too.
  if (places < 1) places = -1;
  const auto d = text.find('.');
  if (d == std::string::npos) return text;
  const long point = static_cast<long>(d);
  // Without this test resize could lengthen a short text, padding it with NUL characters.
  if (places < static_cast<long>(text.size()) - point) {
    text.resize(static_cast<size_t>(point + 1 + places));
  }
  return text;
}

std::string grouped_decimal_text(std::string_view plain, bool drop_zeros) {
  const size_t digits_from = !plain.empty() && plain[0] == '-' ? 1 : 0;
  const size_t point = std::min(plain.find('.'), plain.size());
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::string_view whole = plain.substr(digits_from, point - digits_from);
  const std::string_view fraction = point < plain.size() ? plain.substr(point + 1) : std::string_view();
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), is_digit) ||
      !std::all_of(fraction.begin(), fraction.end(), is_digit)) {
    return std::string(plain);
  }
  std::string text(plain.substr(0, point));
  // Works from the right, so an inserted comma never shifts a place still to come. Counting from
  // digits_from keeps "-123" from becoming "-,123".
  for (size_t at = text.size(); at > digits_from + 3; at -= 3) text.insert(at - 3, ",");
  std::string_view kept = fraction;
  if (drop_zeros) {
    while (!kept.empty() && kept.back() == '0') kept.remove_suffix(1);
  }
  if (!kept.empty() || (!drop_zeros && point < plain.size())) text.append(".").append(kept);
  return text;
}

}  // namespace quolva
