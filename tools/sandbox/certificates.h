// Throw-away certificates made in-process with OpenSSL at start-up: a CA and
// server certificates it signs, good ones and deliberately faulty ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// A certificate and its private key, both PEM text.
struct PemPair {
  std::string certificate;
  std::string key;
};

// A self-signed CA certificate named `common_name`, valid from yesterday for 30
// days. Nothing when OpenSSL fails.
std::optional<PemPair> make_ca(const std::string& common_name);

// What a server certificate is for and how long it is valid.
struct CertificateProfile {
  std::vector<std::string> dns_names;     // subjectAltName DNS entries; the first is the CN
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  int valid_from_days = -1;               // relative to now
  int valid_until_days = 30;
};

// A server certificate (serverAuth) for `profile`, signed by `ca`. Nothing when
// OpenSSL fails or `ca` does not parse.
std::optional<PemPair> make_server_certificate(const PemPair& ca,
                                               const CertificateProfile& profile);

}  // namespace sandbox
