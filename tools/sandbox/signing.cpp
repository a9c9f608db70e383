#include "signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace sandbox {

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest,
       &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

namespace {

std::string without_signature(std::string_view params) {
  std::string kept;
  while (!params.empty()) {
    size_t end = params.find('&');
    std::string_view piece = params.substr(0, end);
    if (!piece.starts_with("signature=")) {
      if (!kept.empty()) kept += '&';
      kept += piece;
    }
    params = end == std::string_view::npos ? std::string_view{} : params.substr(end + 1);
  }
  return kept;
}

}  // namespace

std::string signed_payload(std::string_view query, std::string_view body) {
  return without_signature(query) + without_signature(body);
}

bool signature_matches(std::string_view secret, std::string_view payload,
                       std::string_view signature) {
  std::string expected = hmac_sha256_hex(secret, payload);
  if (signature.size() != expected.size()) return false;
  std::string given(signature);
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace sandbox
