// Release signatures and digests: the release key's Ed25519 signature over a release
// manifest (update/manifest.h), and the SHA-256 that ties the archive to it (README,
// "Signing a release").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quolva::update {

// True when `public_key_pem` is a PEM Ed25519 public key ("-----BEGIN PUBLIC KEY-----").
bool is_ed25519_public_key(std::string_view public_key_pem);

// Checks that `signature` (the 64 raw bytes) signs `message` under `public_key_pem`.
// Fails with the reason: an unusable key, or "the signature of <what> does not verify
// with update_public_key". Any thread.
Status verify_signature(std::string_view public_key_pem, std::string_view message, std::string_view signature,
                        std::string_view what);

struct FileDigest {
  uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hexadecimal
};

// The size and SHA-256 of the file at `path`, read in blocks (never whole into
// memory). Fails with the file error. Any thread.
Result<FileDigest> digest_file(const std::string& path);

}  // namespace quolva::update
