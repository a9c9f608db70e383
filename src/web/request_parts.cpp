/*
 * Picks single named values out of a request and returns them as copies. Query strings and form
 * bodies share one decoder, first_value, while cookies are split by hand and not percent-decoded.
 * An absent name gives nullopt, a present one with an empty value an empty string.
 */
#include "web/request_parts.h"

#include <boost/url/parse_query.hpp>

namespace quolva::web {

namespace {

std::optional<std::string> first_value(std::string_view query, std::string_view key) {
  // Boost.URL 1.81 decodes the last value past the end of a view that is not followed
  // by a NUL (into " HTTP/1.1" of the request line), so the query is copied first.
  const std::string text(query);
  // The parsed parameters are views into text, which must therefore live until the loop is done.
  auto params = boost::urls::parse_query(text);
  if (!params) return std::nullopt;
  const boost::urls::encoding_opts form_encoding(true);  // '+' is a blank
  for (auto param : *params) {
    if (param.key.decode(form_encoding) == key) {
      // A bare key counts as present: for key c, both "c" and "c=" give an empty string.
      return param.has_value ? param.value.decode(form_encoding) : std::string();
    }
  }
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> query_value(const Request& req, std::string_view key) {
  std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return first_value(target.substr(q + 1), key);
}

std::optional<std::string> form_value(std::string_view body, std::string_view key) { return first_value(body, key); }

std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  const auto [first, last] = req.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = trim_blanks(rest.substr(0, semi));
      // The last pair has no semicolon: npos + 1 would wrap to 0 and repeat the same text forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_blanks(pair.substr(0, eq)) == name) {
        // Only the first '=' splits, so the value may hold more: psin="x=y" gives x=y once its
        // quotes are off.
        std::string_view value = trim_blanks(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quolva::web
