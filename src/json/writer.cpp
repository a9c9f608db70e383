/*
 * Builds JSON text by appending to one string and places the commas itself. Each value, key and
 * opening bracket first passes through before_value(), which consults a stack with one flag per
 * open container. Nesting is left to the caller: inside an object a key must precede each value,
 * and each begin needs its matching end.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace json {

namespace {

// std::to_chars with chars_format::fixed is not the shortest round-trip text for every
// float (large values come out with all their exact digits), so the shortest digits
// are taken from the scientific form and laid out here.
struct ShortestDigits {
  std::string digits;  // significant digits, no point, no sign
  int exponent = 0;    // value = d.ddd * 10^exponent
};

// Takes a finite magnitude without a sign. 12.5 prints as 1.25e+01, which gives digits "125" and
// exponent 1.
ShortestDigits shortest_digits(float magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  ShortestDigits out;
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exp = text.substr(e + 1);
  // std::from_chars reads a minus sign but rejects a plus, which would leave the exponent at 0.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

// The exponent against the digit count decides where the point goes: "12" with exponent 3 gives
// 1200, "125" with 1 gives 12.5, and "125" with -3 gives 0.00125.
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
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exponent < 0 ? "e-" : "e+";
  // Going through the int drops the padding zero of std::to_chars, so 1e-07 goes out as 1e-7.
  out += std::to_string(std::abs(d.exponent));
  return out;
}

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

// v must be finite, which value(float) checks before it calls.
std::string format_float(float v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const float magnitude = std::fabs(v);
  const ShortestDigits d = shortest_digits(magnitude);
  std::string out = std::signbit(v) ? "-" : "";
  if (magnitude >= 1e-6f && magnitude < 1e21f) {
    out += plain_layout(d);
  } else {
    out += exponent_layout(d);
  }
  return out;
}

void append_string_literal(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so a text can sit inside an HTML page's script without closing it.
      case '<':
      case '>':
      case '&': append_u_escape(out, c); break;
      default:
        if (c < 0x20) {
          append_u_escape(out, c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028/U+2029 end a line in JavaScript string literals.
          append_u_escape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
          // The character takes three bytes; the loop's own step skips the third.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string string_literal(std::string_view s) {
  std::string out;
  append_string_literal(out, s);
  return out;
}

// In [1,2] the flag is true at the 1, which gets no comma and clears it, so the 2 gets one. A
// value after a key skips this, because key() has already placed the comma for the pair. At the
// top level the stack is empty and nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // The parent's flag was cleared when this object opened, so the next sibling gets its comma. An
  // end without a begin pops nothing.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_string_literal(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_string_literal(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(int32_t n) { return value(static_cast<int64_t>(n)); }

Writer& Writer::value(int64_t n) {
  before_value();
  // The longest int64_t text, the minimum with its sign, is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(float f) {
  // JSON has no NaN or infinity: null keeps the text well formed, and ok_ records that a value was
  // lost.
  if (!std::isfinite(f)) {
    ok_ = false;
    return null();
  }
  before_value();
  out_ += format_float(f);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text goes in unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace json
