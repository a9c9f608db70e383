/*
 * Verifies a signature over a message held in memory, and computes the size and SHA-256 of a file.
 * The two paths share no state: the signature covers just the message bytes passed in, so a file
 * is covered once its digest is compared with values from a verified message. The PEM key is
 * parsed anew on each call, and failures come back as error values.
 */
#include "update/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/files.h"

namespace quolva::update {
namespace {

constexpr std::size_t kDigestBlock_bytes = 64 * 1024;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Yields null for text that does not parse and for a key of another type, so callers need one
// test. The error queue is emptied because OpenSSL keeps it per thread, and a leftover entry could
// be taken for the failure of a later call.
KeyPtr read_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  ERR_clear_error();
  return key;
}

}  // namespace

bool is_ed25519_public_key(std::string_view public_key_pem) { return read_key(public_key_pem) != nullptr; }

Status verify_signature(std::string_view public_key_pem, std::string_view message, std::string_view signature,
                        std::string_view what) {
  KeyPtr key = read_key(public_key_pem);
  if (!key) return Error{"update_public_key is not a PEM Ed25519 public key"};
  DigestPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // Ed25519 does its own hashing, so the digest type must be null and the message goes in whole,
  // in one call. A mismatch gives 0 and other errors may be negative, hence the comparison with 1.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig, signature.size(), data, message.size()) != 1) {
    ERR_clear_error();
    return Error{"the signature of " + std::string(what) + " does not verify with update_public_key"};
  }
  return ok_status();
}

Result<FileDigest> digest_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{system_error_text("open", path)};
  DigestPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error{"cannot start a SHA-256"};
  FileDigest digest;
  auto block = std::make_unique<unsigned char[]>(kDigestBlock_bytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), kDigestBlock_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{system_error_text("read", path)};
    if (n == 0) break;
    // Counted from the bytes read, so size and hash describe the same data even if the file
    // changes meanwhile.
    digest.size_bytes += uint64_t(n);
    EVP_DigestUpdate(ctx.get(), block.get(), std::size_t(n));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), hash, &hash_size) != 1) return Error{"cannot finish a SHA-256"};
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < hash_size; ++i) {
    // High half first: the byte 0xa5 becomes "a5", and the 32 bytes give 64 characters.
    digest.sha256 += kHex[hash[i] >> 4];
    digest.sha256 += kHex[hash[i] & 0xf];
  }
  return digest;
}

}  // namespace quolva::update
