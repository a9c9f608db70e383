/*
 * Checks that a request was signed with a known key: HMAC-SHA256 in hex against a shared secret,
 * or an Ed25519 or RSA signature in base64 against a public key. signed_payload rebuilds the text
 * the client signed, and key_signature_matches picks the check by the key's kind. parse_api_key
 * fills such a key from command-line text and loads the public key once, so that checks need no
 * file access.
 */
#include "signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>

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
    // High half of the byte first: 0xaf becomes "af". The 32 bytes of SHA-256 give 64 digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

namespace {

// Copies the other pieces undecoded and in their order, as the signature covers the exact text:
// "a=1&signature=ff&b=2" becomes "a=1&b=2".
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

std::string encode_non_ascii(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII passes unchanged, '%' included, so text that is already encoded is not encoded twice;
    // the UTF-8 bytes C3 A9 become "%C3%A9".
    if (byte < 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string signed_payload(std::string_view query, std::string_view body) {
  // Nothing is put between the two parts: query "a=1" and body "b=2" give "a=1b=2".
  return without_signature(query) + without_signature(body);
}

bool signature_matches(std::string_view secret, std::string_view payload,
                       std::string_view signature) {
  std::string expected = hmac_sha256_hex(secret, payload);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Its time does not depend on where they differ.
  if (signature.size() != expected.size()) return false;
  std::string given(signature);
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool parse_api_key(std::string_view text, ApiKey& key, std::string& error) {
  const size_t first = text.find(':');
  // Only the first two colons separate, so the value may contain more: "bot:hmac:a:b" has the
  // secret "a:b".
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || first == 0) {
    error = "--api-key wants NAME:hmac:SECRET, NAME:ed25519:PUBLIC.pem or NAME:rsa:PUBLIC.pem";
    return false;
  }
  key.name = std::string(text.substr(0, first));
  const std::string_view kind = text.substr(first + 1, second - first - 1);
  const std::string value(text.substr(second + 1));
  if (kind == "hmac") {
    key.kind = ApiKey::Kind::kHmac;
    key.secret = value;
    return true;
  }
  if (kind != "ed25519" && kind != "rsa") {
    error = "--api-key: unknown key kind " + std::string(kind);
    return false;
  }
  key.kind = kind == "rsa" ? ApiKey::Kind::kRsa : ApiKey::Kind::kEd25519;
  std::FILE* file = std::fopen(value.c_str(), "rb");
  if (!file) {
    error = "--api-key: cannot open " + value;
    return false;
  }
  EVP_PKEY* loaded = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // The key type inside the file must agree with the kind named in the text. EVP_PKEY_free accepts
  // the null of a failed read.
  if (!loaded || EVP_PKEY_is_a(loaded, kind == "rsa" ? "RSA" : "ED25519") != 1) {
    EVP_PKEY_free(loaded);
    error = "--api-key: " + value + " is not a PEM " + std::string(kind) + " public key";
    return false;
  }
  key.public_key.reset(loaded, &EVP_PKEY_free);
  return true;
}

bool key_signature_matches(const ApiKey& key, std::string_view payload, std::string_view signature) {
  if (key.kind == ApiKey::Kind::kHmac) return signature_matches(key.secret, payload, signature);
  if (signature.empty() || signature.size() % 4 != 0 || signature.size() > 2048) return false;
  // Four base64 characters hold three bytes: an Ed25519 signature of 88 characters decodes to 66,
  // and its two '=' bring that down to 64.
  std::string raw(signature.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                               reinterpret_cast<const unsigned char*>(signature.data()),
                               static_cast<int>(signature.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the '=' padding as zero bytes.
  for (size_t i = signature.size(); i > 0 && signature[i - 1] == '='; --i) --length;
  raw.resize(static_cast<size_t>(length));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool good = ctx &&
              EVP_DigestVerifyInit(ctx, nullptr, key.kind == ApiKey::Kind::kRsa ? EVP_sha256() : nullptr,
                                   nullptr, key.public_key.get()) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                               reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return good;
}

}  // namespace sandbox
