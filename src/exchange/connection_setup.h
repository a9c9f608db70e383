// What the REST client and the depth stream share in opening a connection: the texts
// of their failures and the TLS peer they must reach.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace quolva::exchange {

// "<what>: <the error's message>".
std::string describe(std::string_view what, const boost::system::error_code& ec);

// Makes `tls` expect the server `host`: SNI and the certificate's name check for a
// host name, the certificate's address check for an IP address (SNI takes names
// only). OpenSSL checks the name itself, so a mismatch gets its own verify result.
// False when OpenSSL refuses the setting.
bool expect_peer(SSL* tls, const std::string& host);

// Why the handshake `what` on `tls` failed with `ec`: which certificate check refused
// it ("<what>: certificate refused: <reason>"), or else the error.
std::string handshake_failure(SSL* tls, std::string_view what, const boost::system::error_code& ec);

}  // namespace quolva::exchange
