#include "funcs/funcs.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace funcs {

namespace {

// The shortest text that reads back as the same double, laid out without an exponent.
// std::to_chars gives the shortest digits in scientific form; the layout is ours so
// that no value, however large or small, gets an exponent.
std::string shortest_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = std::signbit(value) ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits + std::string(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    const auto whole = static_cast<size_t>(exponent + 1);
    out += digits.substr(0, whole) + "." + digits.substr(whole);
  } else {
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

}  // namespace

int decimal_places(std::string_view text) {
  const auto p1 = text.find('1');
  const auto pd = text.find('.');
  const long one = p1 == std::string_view::npos ? -1 : static_cast<long>(p1);
  const long point = pd == std::string_view::npos ? -1 : static_cast<long>(pd);
  return point < one ? static_cast<int>(one - 1) : 0;
}

std::string cut_to_decimals(double value, int places) {
  std::string text = shortest_plain(value);
  if (places < 1) places = -1;
  const auto d = text.find('.');
  if (d == std::string::npos) return text;
  // Cut, never round: an order must not ask for more than the balance holds.
  const long point = static_cast<long>(d);
  if (places < static_cast<long>(text.size()) - point) {
    text.resize(static_cast<size_t>(point + 1 + places));
  }
  return text;
}

}  // namespace funcs
