/*
 * Derives, compares and erases the web password's secrets with libcrypto. A Password draws its
 * salt through random_hex and keeps that salt and the scrypt result; matches repeats the
 * derivation on an attempt with the same salt and hands both texts to equal_constant_time. Digests
 * and random bytes leave here as hexadecimal text.
 */
#include "web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace quolva::web {

namespace {

// scrypt needs about 128 * N * r bytes: 128 * 16384 * 8 = 16 MiB. Doubling N or r reaches the
// limit below, which must then grow too or hashing fails.
constexpr std::uint64_t kScryptN = 1 << 14;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::uint64_t kScryptMemory_bytes = 32 * 1024 * 1024;  // above the 16 MiB these take
constexpr std::size_t kHashSize_bytes = 32;
constexpr std::size_t kSaltSize_bytes = 16;

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<std::string> slow_password_hash(std::string_view password, std::string_view salt) {
  unsigned char key[kHashSize_bytes];
  // The salt goes in as its text: for a Password that is 32 hexadecimal characters, not 16 raw
  // bytes.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kScryptN, kScryptR, kScryptP, kScryptMemory_bytes, key, sizeof key) != 1) {
    return Error{"cannot hash the web password (scrypt)"};
  }
  std::string out = hex(key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // RAND_bytes fails only when the system's generator cannot be read; nothing here
  // may go on with predictable values then.
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) std::abort();
  return hex(bytes.data(), count);
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // The length of a hash is no secret; the content is compared without early exit.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& secret) {
  // Overwriting comes before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

Password::Password(std::string_view password) : salt_(random_hex(kSaltSize_bytes)) {
  auto hashed = slow_password_hash(password, salt_);
  if (hashed.ok()) hash_ = std::move(hashed).value();
}

bool Password::matches(std::string_view attempt) const {
  // An empty hash_ refuses the attempt before any scrypt work is spent on it.
  if (hash_.empty()) return false;
  const auto hashed = slow_password_hash(attempt, salt_);
  return hashed.ok() && equal_constant_time(hashed.value(), hash_);
}

}  // namespace quolva::web
