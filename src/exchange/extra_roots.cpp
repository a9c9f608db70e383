#include "exchange/extra_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace quolva::exchange {

Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::load(const std::string& path) {
  STACK_OF(X509)* certificates = nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store && X509_STORE_load_file(store, path.c_str()) == 1) certificates = X509_STORE_get1_all_certs(store);
  X509_STORE_free(store);
  if (!certificates || sk_X509_num(certificates) == 0) {
    char reason[256] = "no certificate in it";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    sk_X509_pop_free(certificates, X509_free);
    return Error{"cannot use CA file " + path + ": " + reason};
  }
  ERR_clear_error();
  return std::shared_ptr<const ExtraRoots>(new ExtraRoots(certificates));
}

ExtraRoots::~ExtraRoots() { sk_X509_pop_free(certificates_, X509_free); }

void ExtraRoots::add_to(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // libcurl may hand over a store it keeps between connections, so a certificate
  // can already be there; adding it again fails harmlessly.
  for (int i = 0; i < sk_X509_num(certificates_); ++i) X509_STORE_add_cert(store, sk_X509_value(certificates_, i));
  ERR_clear_error();
}

}  // namespace quolva::exchange
