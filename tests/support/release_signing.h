// Signs releases as the README's openssl steps do, for the update tests: an Ed25519
// key made for the test, and the manifest of an archive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace test_releases {

// Holds one Ed25519 key pair for the life of the object. The public_pem method gives the half a
// verifier needs and sign uses the private half, so a signature checks only against the PEM of the
// same object; a second object has an unrelated key.
class ReleaseKey {
 public:
  ReleaseKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  std::string public_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO owns the bytes that data points at, so they are copied out before it is freed
    // on return.
    return std::string(data, std::size_t(size));
  }
  // The raw 64-byte signature.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL refuses a
    // separate digest for it.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    // One call takes the whole message, since Ed25519 signing here has no piecewise form. The size
    // goes in as the buffer's capacity, 64, and comes back as the length written.
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char hash[32];
  EVP_Digest(bytes.data(), bytes.size(), hash, nullptr, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned char b : hash) {
    // High half first, so the byte 0xaf becomes "af" and 32 bytes give 64 lowercase digits.
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xf];
  }
  return hex;
}

// The manifest text of `archive` as a release names it.
inline std::string manifest_for(std::string_view archive, std::string_view version, std::string_view architecture,
                                std::string_view program = "quolva") {
  return "program=" + std::string(program) + "\nversion=" + std::string(version) + "\narchitecture=" +
         std::string(architecture) + "\nsize=" + std::to_string(archive.size()) + "\nsha256=" + sha256_hex(archive) +
         "\n";
}

}  // namespace test_releases
