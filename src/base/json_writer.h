// Compact JSON output with the program's number and escape rules. Boost.JSON reads;
// this writer writes, because the program's float form (float_text in
// number_text.h) and its escapes of < > & U+2028 U+2029 are not Boost's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quolva::json {

// Appends `s` as a JSON string literal: quotes, backslash and control characters
// escaped as JSON requires, < > & as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029. Invalid UTF-8 is copied through unchanged.
void append_string_literal(std::string& out, std::string_view s);
std::string string_literal(std::string_view s);

// Streaming writer: members come out in the order they are written, with no blanks.
// A non-finite float has no JSON form: writing one marks the writer failed (ok()
// false) and writes null in its place.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(int32_t n);
  Writer& value(int64_t n);
  Writer& value(float f);
  Writer& null();
  // Appends an already formed JSON text as one value.
  Writer& raw(std::string_view json_text);

  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container: no member written yet
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace quolva::json
