#include "web/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace quolva::web {

std::string password_hash(std::string_view password, std::string_view salt) {
  std::string input;
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The length of a hash is no secret; the content is compared without early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quolva::web
