// Request signing as the exchange does it: HMAC-SHA256 (or an Ed25519 or RSA
// signature) over the query string and the body joined without a separator, both
// percent-encoded, the signature parameter left out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace sandbox {

// One more API key the sandbox accepts, from --api-key NAME:KIND:VALUE: KIND "hmac"
// with the secret as VALUE, or "ed25519" / "rsa" with the path of the PEM public
// key whose private half signs (base64 signatures; RSA is PKCS#1 v1.5 SHA-256).
struct ApiKey {
  enum class Kind { kHmac, kEd25519, kRsa };
  std::string name;
  Kind kind = Kind::kHmac;
  std::string secret;                    // kHmac
  std::shared_ptr<EVP_PKEY> public_key;  // kEd25519, kRsa
};

// Reads NAME:KIND:VALUE into `key`; false with the reason in `error`.
bool parse_api_key(std::string_view text, ApiKey& key, std::string& error);

// True when `signature` (as decoded from the query) signs `payload` with `key`.
bool key_signature_matches(const ApiKey& key, std::string_view payload, std::string_view signature);

// Lower-case hex HMAC-SHA256 of `payload` with key `secret`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

// `text` with every byte outside ASCII percent-encoded (%XX, upper case) and the
// rest as it was: the form in which the exchange reads a request's query and body,
// and signs it, since names may hold UTF-8. Text already percent-encoded stays as it is.
std::string encode_non_ascii(std::string_view text);

// `query` + `body` (both still percent-encoded, as sent) without their
// "signature=..." parameters: the text the client signed.
std::string signed_payload(std::string_view query, std::string_view body);

// True when `signature` equals the expected hex digest (case-insensitive, in
// constant time so the check leaks nothing about the secret).
bool signature_matches(std::string_view secret, std::string_view payload,
                       std::string_view signature);

}  // namespace sandbox
