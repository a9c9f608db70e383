// Certificates trusted in addition to the system roots: the PEM bundle of the
// "tls_ca_file" setting, for a private CA. Every TLS connection of the program (REST
// calls, the depth stream, the update check and download) takes them the same way.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "base/result.h"

namespace quolva::exchange {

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
