// Request signing as the exchange does it: HMAC-SHA256 over the query string and
// the body joined without a separator, the signature parameter left out.
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// Lower-case hex HMAC-SHA256 of `payload` with key `secret`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

// `query` + `body` (both still percent-encoded, as sent) without their
// "signature=..." parameters: the text the client signed.
std::string signed_payload(std::string_view query, std::string_view body);

// True when `signature` equals the expected hex digest (case-insensitive, in
// constant time so the check leaks nothing about the secret).
bool signature_matches(std::string_view secret, std::string_view payload,
                       std::string_view signature);

}  // namespace sandbox
