/*
 * Makes a self-signed CA and server certificates signed by it, each returned with its private key
 * as PEM text. Both kinds take the same path: a fresh key, a bare certificate, the issuer's name,
 * the extensions, the signature, then PEM. The signature comes last because it covers all the
 * rest. A failed OpenSSL call ends in an empty result, and the owning pointers free what was built
 * so far.
 */
#include "certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sandbox {

namespace {

constexpr long kSecondsPerDay = 24 * 60 * 60;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Gives a null key on failure, which the callers test for.
Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// The pointer leads into the BIO's own memory, so the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// No cipher is given, so the key is written unencrypted and can be read back without a password.
std::optional<PemPair> to_pem(X509* certificate, EVP_PKEY* key) {
  Bio cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  Bio key_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), certificate) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  return PemPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// A certificate with everything but its extensions and signature: a random
// serial, the validity window and the subject's name and key.
Certificate new_certificate(const std::string& common_name, EVP_PKEY* key, int from_days,
                            int until_days) {
  Certificate cert(X509_new(), X509_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // The version field counts from zero: 2 means X.509 v3, which extensions require. A serial of 63
  // bits is never negative and fits in 8 bytes. The validity days are offsets from the current
  // time, so -1 gives a start 86,400 s ago.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * kSecondsPerDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), until_days * kSecondsPerDay) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return Certificate(nullptr, X509_free);
  // The name belongs to the certificate and is changed in place, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1)
    return Certificate(nullptr, X509_free);
  return cert;
}

// Adds extensions given as OpenSSL configuration text; `issuer` is the signing
// certificate (the certificate itself when self-signed).
bool add_extensions(X509* cert, X509* issuer,
                    const std::vector<std::pair<int, std::string>>& extensions) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The key identifier extensions are computed from these two certificates: "hash" from the
  // subject's public key, "keyid" from the issuer's own identifier. The public key must therefore
  // be set before this runs.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension) return false;
    // The certificate takes a copy, so the extension is freed whether or not adding it worked.
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    if (!added) return false;
  }
  return true;
}

}  // namespace

std::optional<PemPair> make_ca(const std::string& common_name) {
  Key key = new_key();
  if (!key) return std::nullopt;
  // Valid from yesterday, which tolerates a clock running slightly behind, until 30 days from now.
  Certificate cert = new_certificate(common_name, key.get(), -1, 30);
  // Subject and issuer are the same name, and the key signs its own certificate. X509_sign returns
  // the signature's size, so zero, not "other than 1", marks failure.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !add_extensions(cert.get(), cert.get(),
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}}) ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return std::nullopt;
  return to_pem(cert.get(), key.get());
}

std::optional<PemPair> make_server_certificate(const PemPair& ca,
                                               const CertificateProfile& profile) {
  // These BIOs read the caller's strings in place without copying them, so the CA pair must stay
  // unchanged while they are in use.
  Bio cert_bio(BIO_new_mem_buf(ca.certificate.data(), static_cast<int>(ca.certificate.size())),
               BIO_free);
  Bio key_bio(BIO_new_mem_buf(ca.key.data(), static_cast<int>(ca.key.size())), BIO_free);
  Certificate ca_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  Key ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  Key key = new_key();
  // At least one DNS name is needed, as the first one also becomes the common name. IP addresses
  // may be absent.
  if (!ca_cert || !ca_key || !key || profile.dns_names.empty()) return std::nullopt;

  std::string alt_names;
  for (const std::string& name : profile.dns_names) alt_names += ",DNS:" + name;
  for (const std::string& ip : profile.ip_addresses) alt_names += ",IP:" + ip;
  alt_names.erase(0, 1);  // the leading comma
  Certificate cert = new_certificate(profile.dns_names.front(), key.get(), profile.valid_from_days,
                                     profile.valid_until_days);
  // The issuer name must equal the CA's subject and the signature must come from the CA's key, or
  // clients cannot link the two. With "keyid:always" this fails if the CA certificate has no key
  // identifier; make_ca adds one.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !add_extensions(cert.get(), ca_cert.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_alt_name, alt_names},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"}}) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return std::nullopt;
  // Returns the server's own new key, and its certificate alone without the CA's.
  return to_pem(cert.get(), key.get());
}

}  // namespace sandbox
