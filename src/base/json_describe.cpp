/*
 * Turns parsed JSON values into short display texts or a double by switching on the kind that
 * Boost.JSON stored.
 */
#include "base/json_describe.h"

#include <charconv>

#include "base/json_writer.h"

namespace quolva::json {

namespace {
// Counted in bytes of the text itself, before quotes and escapes are added.
constexpr size_t kShownText_chars = 40;
}

std::string describe(const boost::json::value& v) {
  char buf[64];
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return std::string(buf, r.ptr);
    }
    case boost::json::kind::string: {
      std::string_view s = v.get_string();
      // A text of 40 bytes is shown whole; one of 41 shows its first 40, with the dots after the
      // closing quote.
      if (s.size() > kShownText_chars) return string_literal(s.substr(0, kShownText_chars)) + "...";
      return string_literal(s);
    }
    case boost::json::kind::array: return "a list";
    case boost::json::kind::object: return "an object";
  }
  return "?";
}

// A number inside a string, such as "8080", is refused and `out` stays untouched. Integers beyond
// 2^53 may be rounded.
bool number_as_double(const boost::json::value& v, double& out) {
  switch (v.kind()) {
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); return true;
    case boost::json::kind::double_: out = v.get_double(); return true;
    default: return false;
  }
}

}  // namespace quolva::json
