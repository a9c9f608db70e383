// TLS for both ports: one server context with the sandbox's certificate (made at
// start-up, or read from files), and a record of the handshakes that the control
// API reports, so tests can see the server name a client sent (SNI) and whether
// it reused its connections or sessions.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace sandbox {

// The certificate a made-up TLS set-up serves; all but kGood are faulty on
// purpose, for tests of a client's refusals.
enum class ServedCertificate {
  kGood,       // localhost and 127.0.0.1, signed by the CA in ca_file()
  kWrongHost,  // for another host name, signed by that CA
  kExpired,    // localhost, signed by that CA, expired yesterday
  kUnknownCa,  // localhost, signed by a second CA that is written nowhere
};

class TlsServer {
 public:
  // Makes a throw-away CA, writes it to ca.pem in a new temporary directory and
  // serves the certificate `served` asks for. Nothing, with `error` set, when
  // OpenSSL or the file system fails.
  static std::unique_ptr<TlsServer> with_new_certificates(ServedCertificate served,
                                                          std::string& error);
  // Serves the PEM certificate chain and key in these files. Nothing, with
  // `error` set, when they do not load or do not match.
  static std::unique_ptr<TlsServer> with_files(const std::string& certificate_file,
                                               const std::string& key_file, std::string& error);
  ~TlsServer();  // removes the temporary directory, if any

  boost::asio::ssl::context& context() { return context_; }
  // The CA certificate a client should trust; empty when serving given files.
  const std::string& ca_file() const { return ca_file_; }

  // A server handshake finished: counts it as full or resumed and notes the
  // server name the client asked for. Any thread.
  void record_handshake(SSL* ssl);
  // A handshake failed (the client refused the certificate, or spoke no TLS).
  void record_failure();
  // {"handshakes":N,"resumed":M,"failed":F,"server_names":["localhost",...]}
  // (each name once, in the order first seen); any thread.
  boost::json::object describe();

 private:
  TlsServer();

  boost::asio::ssl::context context_;
  std::string temp_dir_;  // empty when serving given files
  std::string ca_file_;

  quolva::Mutex mutex_;
  int full_handshakes_ GUARDED_BY(mutex_) = 0;
  int resumed_handshakes_ GUARDED_BY(mutex_) = 0;
  int failed_handshakes_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> server_names_ GUARDED_BY(mutex_);
};

}  // namespace sandbox
