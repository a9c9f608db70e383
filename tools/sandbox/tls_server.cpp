/*
 * Builds the TLS context the stream sessions use, from certificates made on the spot or from given
 * files, and counts how their handshakes end. Both factories return a server only when its
 * certificate and key are loaded, else null with the reason in the error text. Sessions report
 * each handshake, and describe() reads the totals under the same mutex.
 */
#include "tls_server.h"

#include <unistd.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "certificates.h"

namespace sandbox {

namespace ssl = boost::asio::ssl;

namespace {

constexpr char kSessionContext[] = "quolva-sandbox";

// Modern clients only; resumption through the server's session cache and
// tickets, so a client that reconnects may skip the full handshake.
void configure(ssl::context& context) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                      ssl::context::no_tlsv1_1);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // OpenSSL resumes a session only under the same context id. The size less one leaves out the
  // terminating NUL, giving 14 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(native, reinterpret_cast<const unsigned char*>(kSessionContext),
                                 sizeof kSessionContext - 1);
}

// Each variant is wrong in one respect only: kExpired keeps the right names and moves the validity
// to days -30 to -1, and kWrongHost keeps the dates. kUnknownCa gets the normal profile, as its
// difference lies in the signer.
CertificateProfile spec_for(ServedCertificate served) {
  CertificateProfile profile{{"localhost"}, {"127.0.0.1"}, -1, 30};
  if (served == ServedCertificate::kWrongHost) profile = {{"wrong-host.invalid"}, {}, -1, 30};
  if (served == ServedCertificate::kExpired) profile.valid_from_days = -30, profile.valid_until_days = -1;
  return profile;
}

}  // namespace

TlsServer::TlsServer() : context_(ssl::context::tls_server) { configure(context_); }

TlsServer::~TlsServer() {
  if (temp_dir_.empty()) return;
  // The file goes first, because rmdir removes only an empty directory. A server made from files
  // has no directory and returns above.
  std::remove(ca_file_.c_str());
  rmdir(temp_dir_.c_str());
}

std::unique_ptr<TlsServer> TlsServer::with_new_certificates(ServedCertificate served,
                                                            std::string& error) {
  std::optional<PemPair> ca = make_ca("quolva-sandbox test CA");
  std::optional<PemPair> signer = ca;
  // The leaf is then signed by a second CA while ca.pem still holds the first, so a client that
  // trusts ca.pem cannot verify it.
  if (served == ServedCertificate::kUnknownCa) signer = make_ca("quolva-sandbox unknown CA");
  std::optional<PemPair> leaf;
  if (signer) leaf = make_server_certificate(*signer, spec_for(served));
  if (!ca || !leaf) {
    error = "cannot make certificates with OpenSSL";
    return nullptr;
  }

  std::unique_ptr<TlsServer> server(new TlsServer());
  // mkdtemp replaces the six X's in place, so this must be a writable array.
  char dir[] = "/tmp/quolva-sandbox-tls-XXXXXX";
  if (!mkdtemp(dir)) {
    error = "cannot make a temporary directory for the CA";
    return nullptr;
  }
  // From here on the destructor cleans up, also when a later step fails and the server is
  // discarded.
  server->temp_dir_ = dir;
  server->ca_file_ = server->temp_dir_ + "/ca.pem";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file is opened below.
  std::ofstream(server->ca_file_) << ca->certificate;
  if (!std::ifstream(server->ca_file_)) {
    error = "cannot write " + server->ca_file_;
    return nullptr;
  }
  boost::system::error_code ec;
  server->context_.use_certificate_chain(boost::asio::buffer(leaf->certificate), ec);
  if (!ec) server->context_.use_private_key(boost::asio::buffer(leaf->key), ssl::context::pem, ec);
  if (ec) {
    error = "cannot use the made certificate: " + ec.message();
    return nullptr;
  }
  return server;
}

std::unique_ptr<TlsServer> TlsServer::with_files(const std::string& certificate_file,
                                                 const std::string& key_file, std::string& error) {
  std::unique_ptr<TlsServer> server(new TlsServer());
  boost::system::error_code ec;
  server->context_.use_certificate_chain_file(certificate_file, ec);
  if (ec) {
    error = "cannot load " + certificate_file + ": " + ec.message();
    return nullptr;
  }
  server->context_.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(server->context_.native_handle()) != 1) {
    // A clear error code here means that the key loaded but the check against the certificate
    // failed.
    error = "cannot use key " + key_file + (ec ? ": " + ec.message() : ": it does not match");
    return nullptr;
  }
  return server;
}

// Call it after the handshake has finished. The name is null when the client sent none; otherwise
// it is stored once, in order of first sight.
void TlsServer::record_handshake(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  bool resumed = SSL_session_reused(ssl) == 1;
  quolva::MutexLock lock(mutex_);
  ++(resumed ? resumed_handshakes_ : full_handshakes_);
  if (name && std::find(server_names_.begin(), server_names_.end(), name) == server_names_.end())
    server_names_.emplace_back(name);
}

void TlsServer::record_failure() {
  quolva::MutexLock lock(mutex_);
  ++failed_handshakes_;
}

boost::json::object TlsServer::describe() {
  quolva::MutexLock lock(mutex_);
  boost::json::array names;
  for (const std::string& name : server_names_) names.push_back(boost::json::string(name));
  // Counts full handshakes only; the number of successful ones is this plus "resumed".
  return boost::json::object{{"handshakes", full_handshakes_},
                             {"resumed", resumed_handshakes_},
                             {"failed", failed_handshakes_},
                             {"server_names", std::move(names)}};
}

}  // namespace sandbox
