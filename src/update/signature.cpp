#include "update/signature.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/files.h"

namespace quolva::update {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr read_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
  KeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  ERR_clear_error();
  return key;
}

}  // namespace

bool is_ed25519_public_key(std::string_view public_key_pem) { return read_key(public_key_pem) != nullptr; }

Status verify_file_signature(std::string_view public_key_pem, const std::string& path, std::string_view signature) {
  KeyPtr key = read_key(public_key_pem);
  if (!key) return Error{"update_public_key is not a PEM Ed25519 public key"};
  // Ed25519 signs the message whole (no streaming digest); a release is a few MB.
  auto content = read_file(path);
  if (!content.ok()) return content.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(content.value().data());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig, signature.size(), data, content.value().size()) != 1) {
    ERR_clear_error();
    return Error{"signature of " + path + " does not verify"};
  }
  return ok_status();
}

}  // namespace quolva::update
