// The HTTP/1.1 server on the REST port, plain or over TLS: keep-alive
// connections, a body limit, one handler for every request. Replies may be held
// back (the delay fault) without holding a thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "tls_server.h"

namespace sandbox {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpReply {
  unsigned status = 200;
  std::string body;        // JSON text
  int retry_after_s = -1;  // Retry-After header when >= 0
  int used_weight = -1;    // X-MBX-USED-WEIGHT-1M when >= 0: exchange API replies only
  int delay_ms = 0;        // wait this long before sending
};

// Called on a server thread for each request; must be thread-safe.
using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A connection as the server keeps track of it.
class RestConnection {
 public:
  virtual ~RestConnection() = default;
  virtual void drop_if_idle() = 0;
};

class RestServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) at once; throws on a bind error
  // (start-up only). `ioc` may be run by several threads. With `tls` (which must
  // outlive the server) every connection starts with a TLS handshake.
  RestServer(boost::asio::io_context& ioc, uint16_t port, HttpHandler handler,
             TlsServer* tls = nullptr);

  uint16_t port() const { return port_; }
  void start();
  // Closes every connection that is waiting for its next request; any thread.
  void drop_idle_connections();

 private:
  void do_accept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  HttpHandler handler_;
  TlsServer* const tls_;
  uint16_t port_ = 0;
  quolva::Mutex connections_mutex_;
  std::vector<std::weak_ptr<RestConnection>> connections_ GUARDED_BY(connections_mutex_);
};

}  // namespace sandbox
