// The parts of a request the handlers read: query and form values, cookies, the
// position parameter. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/server.h"

namespace quolva::web {

// The first value of `key` in the request's query, percent- and plus-decoded;
// nothing when the key is absent or the query cannot be read.
std::optional<std::string> query_value(const Request& req, std::string_view key);
// The first value of `key` in a form-encoded body (application/x-www-form-urlencoded).
std::optional<std::string> form_value(std::string_view body, std::string_view key);
// The value of the first cookie named `name` over all Cookie headers.
std::optional<std::string> cookie_value(const Request& req, std::string_view name);

}  // namespace quolva::web
