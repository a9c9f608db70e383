// Certificates trusted in addition to the system roots: the PEM bundle of the
// "tls_ca_file" setting, for a private CA. Every TLS connection of the program (REST
// calls, the depth stream, the update check and download) takes them the same way.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "base/result.h"

namespace quolva::exchange {

// The system's trusted roots come from a hashed directory when there is one (a file
// per certificate, named by the hash of its subject, as update-ca-certificates and
// c_rehash make it): a verification then reads only the roots it needs. The bundle
// file holds the same roots but is parsed whole, some hundred certificates, into
// every TLS context that loads it, and stays in memory for the context's life.
//
// The directory to use: none when $SSL_CERT_FILE names a bundle (the user's choice
// stands), else $SSL_CERT_DIR or OpenSSL's default directory when it holds at least
// one hashed name; empty means the library defaults (bundle and directory) apply.
// `cert_file_env` and `cert_dir_env` stand for the environment (null: unset).
std::string hashed_roots_dir(const char* cert_file_env, const char* cert_dir_env, const std::string& default_dir);
// The same for this process, worked out once from its environment.
const std::string& system_roots_dir();

// Makes `context` trust the system's roots: the hashed directory when there is one,
// else OpenSSL's default locations. On failure returns OpenSSL's reason.
std::optional<std::string> use_system_roots(SSL_CTX* context);

// Read once, never changed after: any thread may use one at the same time as others.
class ExtraRoots {
 public:
  // Reads every certificate of the PEM bundle at `path`. Fails with "cannot use CA
  // file <path>: <reason>" when the file cannot be read or holds no certificate.
  static Result<std::shared_ptr<const ExtraRoots>> load(const std::string& path);

  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  // Adds the certificates to the trust store of `context`, beside what it trusts
  // already (a certificate that is there already stays once).
  void add_to(SSL_CTX* context) const;

 private:
  explicit ExtraRoots(STACK_OF(X509)* certificates) : certificates_(certificates) {}

  STACK_OF(X509)* const certificates_;  // owned, at least one
};

}  // namespace quolva::exchange
