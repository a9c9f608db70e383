/*
 * Builds JSON text by appending to one string as the calls come, with no tree in between. Keys and
 * values first pass through before_value, which decides on a comma from two pieces of state:
 * first_, a stack with an entry for each open container, and after_key_, set while a key waits for
 * its value. The caller must balance begin and end calls, since nesting is not checked.
 */
#include "base/json_writer.h"

#include "base/number_text.h"

#include <charconv>
#include <cmath>

namespace quolva::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

void append_string_literal(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and be escaped as
    // control characters.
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

// In an object, key a, value 1, key b gives {"a":1,"b": because the key takes the comma and the
// value after it takes none. At the top level no comma is written.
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(float f) {
  if (!std::isfinite(f)) {
    ok_ = false;
    // null() calls before_value itself; calling it here too would use up after_key_ and put a
    // comma after the colon.
    return null();
  }
  before_value();
  out_ += float_text(f);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is not checked, so the caller must pass exactly one well-formed value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace quolva::json
