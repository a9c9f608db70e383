// The web password: only its salted hash is kept, and the login test shared by every
// route compares a cookie with it.
#pragma once

#include <string>
#include <string_view>

namespace quolva::web {

// SHA-256 of `password` followed by `salt`, as 64 lower-case hexadecimal digits.
std::string password_hash(std::string_view password, std::string_view salt);

// Compares two texts in time that does not depend on where they differ, so a cookie
// or password guess learns nothing from how long the answer takes.
bool equal_constant_time(std::string_view a, std::string_view b);

// The stored password: made once at start-up, read-only afterwards (any thread).
class Password {
 public:
  Password(std::string_view password, std::string salt)
      : salt_(std::move(salt)), hash_(password_hash(password, salt_)) {}
  const std::string& salt() const { return salt_; }
  const std::string& hash() const { return hash_; }  // also the value of the login cookie
  // True when `attempt` is the password.
  bool matches(std::string_view attempt) const { return equal_constant_time(password_hash(attempt, salt_), hash_); }

 private:
  const std::string salt_;
  const std::string hash_;
};

}  // namespace quolva::web
