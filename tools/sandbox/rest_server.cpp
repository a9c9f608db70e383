/*
 * Accepts connections on the loopback address and runs each as a session that reads a request,
 * calls the handler, writes the reply and reads again until the client or an error ends it.
 * Nothing owns a session outright: the callbacks of its pending operations hold it, and the server
 * keeps weak pointers just to reach the idle ones. Each connection has its own strand, so session
 * state needs no lock, while the handler may run for several connections at once.
 */
#include "rest_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <type_traits>

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Exchange requests are small; anything larger is a client bug or abuse.
constexpr size_t kBodyLimit_bytes = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection; `Stream` is PlainStream or TlsStream.
template <class Stream>
class RestSession : public RestConnection, public std::enable_shared_from_this<RestSession<Stream>> {
 public:
  // The socket arrives bound to the strand made in do_accept; the timer takes the same executor,
  // so a delayed reply also runs on that strand.
  RestSession(tcp::socket socket, const HttpHandler& handler)
    requires std::is_same_v<Stream, PlainStream>
      : stream_(std::move(socket)), handler_(handler), timer_(stream_.get_executor()) {}

  RestSession(tcp::socket socket, const HttpHandler& handler, TlsServer& tls)
    requires std::is_same_v<Stream, TlsStream>
      : stream_(std::move(socket), tls.context()),
        handler_(handler),
        tls_(&tls),
        timer_(stream_.get_executor()) {}

  // Closes the connection if it waits for a request, without a word to the client:
  // what an exchange's load balancer does to an idle connection. A connection busy
  // with a request (such as the control call that asked for this) is left alone.
  void drop_if_idle() override {
    // Callers may be on another thread, so the check and the close are posted to the strand that
    // owns `waiting_` and the stream.
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->waiting_) return;
      beast::error_code ec;
      // The pending read then completes with an error. on_read sends nothing for
      // operation_aborted, and the session goes with its last callback.
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

  void run() {
    // The accept callback does not run on the session's strand, so the first operation is moved
    // there.
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->do_handshake();
      } else {
        self->do_read();
      }
    });
  }

 private:
  void do_handshake() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    stream_.async_handshake(net::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) {
                                self->tls_->record_failure();
                                return self->close();
                              }
                              self->tls_->record_handshake(self->stream_.native_handle());
                              self->do_read();
                            });
  }

  void do_read() {
    // A request parser handles a single message, so each read needs a new one. It is a member
    // because the read and the handler's request both refer to it.
    parser_.emplace();
    parser_->body_limit(kBodyLimit_bytes);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    // Bytes left in `buffer_` belong to a request the client sent early; such a connection is not
    // idle and must not be dropped.
    waiting_ = buffer_.size() == 0;
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       // Cleared before the handler runs, so that a drop asked for by this very
                       // request finds the connection busy.
                       self->waiting_ = false;
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec) {
      // A malformed or oversized request still gets an answer before the close.
      if (ec != beast::error::timeout && ec != net::error::operation_aborted &&
          ec != net::error::connection_reset && ec != net::ssl::error::stream_truncated) {
        HttpReply bad{400, R"({"code":-1000,"msg":"Malformed request."})"};
        // 11 is Beast's number for HTTP/1.1, used because the request's own version may not have
        // been read. The false makes the finished write close the connection.
        send(bad, 11, false);
      }
      // No further read is started, so the session is destroyed, and its socket closed, when the
      // last callback holding it is done.
      return;
    }
    const HttpRequest& request = parser_->get();
    HttpReply reply;
    // An exception let out here would leave through the thread that runs the io_context; it
    // becomes a 500 and the connection can go on.
    try {
      reply = handler_(request);
    } catch (const std::exception& e) {
      reply = {500, R"({"code":-1000,"msg":"Internal error."})"};
      std::cerr << "sandbox: handler failed: " << e.what() << "\n";
    }
    bool keep_alive = request.keep_alive();
    unsigned version = request.version();
    if (reply.delay_ms > 0) {
      timer_.expires_after(std::chrono::milliseconds(reply.delay_ms));
      // The reply is captured by value, as the local one is gone when the timer fires. The next
      // read starts after the send, so replies keep the order of the requests.
      timer_.async_wait([self = this->shared_from_this(), reply, version,
                         keep_alive](beast::error_code) {
        self->send(reply, version, keep_alive);
      });
    } else {
      send(reply, version, keep_alive);
    }
  }

  void send(const HttpReply& reply, unsigned version, bool keep_alive) {
    // async_write only refers to the message, so the completion callback shares ownership of it
    // until the last byte is written.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version);
    response->set(http::field::server, "quolva-sandbox");
    // Beast knows no reason phrase for the exchange's ban status.
    if (reply.status == 418) response->reason("I'm a teapot");
    response->set(http::field::content_type, "application/json;charset=UTF-8");
    if (reply.used_weight >= 0) response->set("X-MBX-USED-WEIGHT-1M", std::to_string(reply.used_weight));
    if (reply.retry_after_s >= 0)
      response->set(http::field::retry_after, std::to_string(reply.retry_after_s));
    response->body() = reply.body;
    response->keep_alive(keep_alive);
    // Works out Content-Length from the body, so it has to follow the assignment of the body.
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
                        if (ec || !response->keep_alive()) return self->close();
                        self->do_read();
                      });
  }

  // Ends the connection at the TCP level (no TLS close_notify: clients cope, and
  // a client that has gone needs no goodbye).
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  Stream stream_;
  // Refers to the server's own handler, so the server must outlive its sessions.
  const HttpHandler& handler_;
  TlsServer* tls_ = nullptr;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  bool waiting_ = false;  // idle between requests; on the session's strand only
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

RestServer::RestServer(net::io_context& ioc, uint16_t port, HttpHandler handler, TlsServer* tls)
    : ioc_(ioc),
      acceptor_(ioc, tcp::endpoint(net::ip::address_v4::loopback(), port)),
      handler_(std::move(handler)),
      tls_(tls) {
  // Read back from the acceptor, because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint().port();
}

void RestServer::start() { do_accept(); }

void RestServer::drop_idle_connections() {
  quolva::MutexLock lock(connections_mutex_);
  // drop_if_idle only posts work, so the lock is held briefly and no session code runs under it.
  for (const std::weak_ptr<RestConnection>& weak : connections_) {
    if (auto connection = weak.lock()) connection->drop_if_idle();
  }
}

void RestServer::do_accept() {
  // A strand per connection keeps its callbacks from overlapping when several threads run `ioc_`.
  // The callback holds a bare `this`, so the server must live until the accept has completed.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    std::shared_ptr<RestConnection> connection;
    if (!ec && tls_) {
      auto session = std::make_shared<RestSession<TlsStream>>(std::move(socket), handler_, *tls_);
      session->run();
      connection = session;
    } else if (!ec) {
      auto session = std::make_shared<RestSession<PlainStream>>(std::move(socket), handler_);
      session->run();
      connection = session;
    }
    if (connection) {
      quolva::MutexLock lock(connections_mutex_);
      // Ended sessions are swept out at each new connection, which keeps the list from growing
      // with every client ever served.
      std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
      connections_.push_back(connection);
    }
    // Other errors, such as a client gone before it was accepted, do not stop the server; a
    // cancelled accept ends the loop.
    if (ec != net::error::operation_aborted) do_accept();
  });
}

}  // namespace sandbox
