/*
 * Reads decimal texts as floating-point numbers, accepting a text only when the whole of it is one
 * finite number.
 */
#include "engine/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quolva {

namespace {

template <class T>
std::optional<T> parse(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so one is removed: "+1.5" reads as 1.5,
  // "++1.5" as nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters ("1.5x") as well as "inf" and "nan", which from_chars itself
  // accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<float> parse_float32(std::string_view text) { return parse<float>(text); }

double parse_float64_or_zero(std::string_view text) { return parse<double>(text).value_or(0.0); }

}  // namespace quolva
