/*
 * Builds the trust side of a TLS context in two independent steps. The system roots come first: a
 * directory is chosen once per process from the environment, and an empty choice falls back to
 * OpenSSL's default locations. A private bundle is then parsed once into a certificate stack that
 * can be added to many contexts. Both steps leave OpenSSL's per-thread error queue empty.
 */
#include "exchange/extra_roots.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace quolva::exchange {

namespace {

// A name as c_rehash gives it: eight hex digits of the subject hash, a dot, a number.
bool is_hashed_name(const std::string& name) {
  const auto dot = name.find('.');
  // A name with no dot gives npos and fails here too. "0a1b2c3d.0" passes; "0a1b2c3d." has its dot
  // at 8 but size 9, so it fails.
  if (dot != 8 || dot + 1 >= name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < 8 ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') : i == 8 || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool holds_hashed_names(const std::string& dir) {
  std::error_code ec;
  // A missing or unreadable directory sets ec, which ends the loop and counts as holding no hashed
  // names.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_hashed_name(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

std::string hashed_roots_dir(const char* cert_file_env, const char* cert_dir_env, const std::string& default_dir) {
  // An empty result still honours the variable, because OpenSSL's default paths read it
  // themselves.
  if (cert_file_env != nullptr && *cert_file_env != '\0') return {};
  const std::string dir = cert_dir_env != nullptr && *cert_dir_env != '\0' ? cert_dir_env : default_dir;
  return holds_hashed_names(dir) ? dir : std::string();
}

const std::string& system_roots_dir() {
  static const std::string dir = hashed_roots_dir(::getenv(X509_get_default_cert_file_env()),
                                                  ::getenv(X509_get_default_cert_dir_env()), X509_get_default_cert_dir());
  return dir;
}

std::optional<std::string> use_system_roots(SSL_CTX* context) {
  const std::string& dir = system_roots_dir();
  const bool loaded = dir.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                  : SSL_CTX_load_verify_locations(context, nullptr, dir.c_str()) == 1;
  if (loaded) {
    // SSL_get_error looks at this thread's queue, so a leftover entry could make a later TLS call
    // look failed.
    ERR_clear_error();
    return std::nullopt;
  }
  char reason[256] = "cannot load the system's trusted roots";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return std::string(reason);
}

Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::load(const std::string& path) {
  STACK_OF(X509)* certificates = nullptr;
  X509_STORE* store = X509_STORE_new();
  // The get1 call takes its own references, so the certificates survive freeing the store.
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

// The store takes its own reference to each certificate, so the context may outlive this object.
void ExtraRoots::add_to(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // A store may come round again (libcurl keeps one between connections), so a
  // certificate can already be there; adding it again fails harmlessly.
  for (int i = 0; i < sk_X509_num(certificates_); ++i) X509_STORE_add_cert(store, sk_X509_value(certificates_, i));
  ERR_clear_error();
}

}  // namespace quolva::exchange
