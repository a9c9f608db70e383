/*
 * Words connection failures and tells OpenSSL which peer to accept before the handshake starts.
 */
#include "exchange/connection_setup.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace quolva::exchange {

std::string describe(std::string_view what, const boost::system::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

bool expect_peer(SSL* tls, const std::string& host) {
  boost::system::error_code address_ec;
  boost::asio::ip::make_address(host, address_ec);
  if (address_ec.failed()) return SSL_set_tlsext_host_name(tls, host.c_str()) && SSL_set1_host(tls, host.c_str());
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) != 0;
}

std::string handshake_failure(SSL* tls, std::string_view what, const boost::system::error_code& ec) {
  const long verify_result = SSL_get_verify_result(tls);
  // OpenSSL also reports X509_V_OK when no certificate arrived, so an early disconnect falls
  // through to the error's own message.
  if (verify_result != X509_V_OK) {
    return std::string(what) + ": certificate refused: " + X509_verify_cert_error_string(verify_result);
  }
  return describe(what, ec);
}

}  // namespace quolva::exchange
