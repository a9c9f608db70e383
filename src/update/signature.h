// Release signatures: an Ed25519 signature over the whole downloaded archive, made
// with the release key (README, "Signing a release").
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::update {

// True when `public_key_pem` is a PEM Ed25519 public key ("-----BEGIN PUBLIC KEY-----").
bool is_ed25519_public_key(std::string_view public_key_pem);

// Checks that `signature` (the 64 raw bytes) signs the content of the file at
// `path` under `public_key_pem`. Fails with the reason: an unusable key, an
// unreadable file, or "signature of <path> does not verify". Any thread.
Status verify_file_signature(std::string_view public_key_pem, const std::string& path, std::string_view signature);

}  // namespace quolva::update
