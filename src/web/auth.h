// The web password. Only slow salted hashes of it are kept: a stolen memory image or
// sessions file gives nothing faster to try guesses against than the login form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::web {

// scrypt of `password` with `salt` (N = 2^14, r = 8, p = 1: about 16 MiB and tens of
// milliseconds), 32 bytes as 64 lower-case hexadecimal digits; an error when
// libcrypto refuses (out of memory). Any thread.
Result<std::string> slow_password_hash(std::string_view password, std::string_view salt);

// `count` random bytes from the system's generator as 2 * count lower-case
// hexadecimal digits. Any thread.
std::string random_hex(std::size_t count);

// SHA-256 of `text` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Compares two texts in time that does not depend on where they differ, so a guess
// learns nothing from how long the answer takes.
bool equal_constant_time(std::string_view a, std::string_view b);

// Overwrites `secret` in place (the compiler may not drop it) and empties it.
void wipe(std::string& secret);

// The login check: a hash of the password under a salt drawn at each start. Made
// once at start-up, read-only afterwards (any thread).
class Password {
 public:
  explicit Password(std::string_view password);
  // True when `attempt` is the password: hashed as slowly, compared in constant time.
  bool matches(std::string_view attempt) const;

 private:
  const std::string salt_;
  std::string hash_;  // empty when hashing failed at start: nothing then matches
};

}  // namespace quolva::web
