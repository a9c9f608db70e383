// The request parts the daemon reads itself from any client, logged in or not: the
// query, a form body and the Cookie header. Input: query, '\n', body, '\n', cookie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "web/request_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\n');
  const auto second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  const std::string_view query = input.substr(0, first);
  const std::string_view body = first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  std::string cookie(second == std::string_view::npos ? std::string_view() : input.substr(second + 1));
  std::erase(cookie, '\r');  // a header value cannot hold a line break

  quolva::web::Request req;
  req.target("/values?" + std::string(query));
  req.set(boost::beast::http::field::cookie, cookie);

  for (const char* key : {"c", "p", "psin"}) {
    (void)quolva::web::query_value(req, key);
    (void)quolva::web::form_value(body, key);
  }
  if (const auto p = quolva::web::query_value(req, "p")) (void)quolva::parse_int32(*p);
  // A cookie's value never runs past its own pair.
  if (const auto value = quolva::web::cookie_value(req, "psin"); value && value->find(';') != std::string::npos) {
    std::abort();
  }
  return 0;
}
