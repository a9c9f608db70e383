// The web password: its salted hash and the login test shared by every route.
#pragma once

#include <string>
#include <string_view>

namespace quolva::web {

// Set once during start-up, before the web service starts; read-only afterwards.
extern std::string password_salt;  // appended to the password before hashing
extern std::string stored_password_hash;  // SHA-256 of web password + password_salt, 64 lower-case hex digits

// SHA-256 of `password` followed by `salt`, as 64 lower-case hexadecimal digits.
std::string password_hash(std::string_view password, std::string_view salt);

// Compares two texts in time that does not depend on where they differ, so a cookie
// or password guess learns nothing from how long the answer takes.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace quolva::web
