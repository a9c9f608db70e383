#include "web/server.h"

#include <memory>
#include <semaphore>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace quolva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Each connection is served on a thread of its own, since handlers may block on the
// exchange; the bound keeps a flood of connections from exhausting the small box.
constexpr int kMaxConnections = 64;
// Bodies are small JSON commands; anything larger is refused before it is read.
constexpr std::uint64_t kBodyLimit_bytes = 1024 * 1024;

std::string path_of(const Request& req) {
  std::string target(req.target());
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

template <class Stream>
void serve_requests(Stream& stream, const Routes& routes) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit_bytes);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;  // closed by the peer, or a request we cannot read
    const Request& req = parser.get();

    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    const Handler* handler = routes.find(path_of(req));
    if (handler != nullptr) {
      (*handler)(req, res);
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

void serve_plain(tcp::socket socket, const Routes& routes) {
  serve_requests(socket, routes);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

void serve_tls(tcp::socket socket, ssl::context& ctx, const Routes& routes) {
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  serve_requests(stream, routes);
  stream.shutdown(ec);
}

// Listens on all interfaces: IPv6 with IPv4 mapped where the host has IPv6, else IPv4.
std::string open_acceptor(tcp::acceptor& acceptor, int port) {
  beast::error_code ec;
  for (auto protocol : {tcp::v6(), tcp::v4()}) {
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(protocol, static_cast<unsigned short>(port)), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    beast::error_code ignored;
    acceptor.close(ignored);
    if (ec != asio::error::address_family_not_supported) break;
  }
  return "listen tcp :" + std::to_string(port) + ": " + ec.message();
}

std::string load_tls(ssl::context& ctx, const ServerOptions& options) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(options.cert_file, ec);
  if (ec) return "open " + options.cert_file + ": " + ec.message();
  ctx.use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) return "open " + options.key_file + ": " + ec.message();
  return {};
}

}  // namespace

void Routes::add(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

const Handler* Routes::find(const std::string& path) const {
  const Handler* fallback = nullptr;
  for (const auto& [p, h] : routes_) {
    if (p == path) return &h;
    if (p == "/") fallback = &h;
  }
  return fallback;
}

Error serve(const ServerOptions& options, const Routes& routes, const std::function<void(int port)>& on_listening) {
  // Shared with the connection threads, which may outlive a failed accept loop.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (options.https) {
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (auto err = load_tls(*ctx, options); !err.empty()) return Error{err};
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (auto err = open_acceptor(acceptor, options.port); !err.empty()) return Error{err};
  if (on_listening) on_listening(acceptor.local_endpoint().port());

  auto slots = std::make_shared<std::counting_semaphore<kMaxConnections>>(kMaxConnections);
  for (;;) {
    slots->acquire();
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      slots->release();
      // Running out of descriptors is passing; anything else ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error{"accept: " + ec.message()};
    }
    std::thread([socket = std::move(socket), &routes, ctx, https = options.https, slots]() mutable {
      if (https) {
        serve_tls(std::move(socket), *ctx, routes);
      } else {
        serve_plain(std::move(socket), routes);
      }
      slots->release();
    }).detach();
  }
}

void start_web_service(const ServerOptions& options, const Routes& routes,
                       std::function<void(const Error&)> on_failure) {
  std::thread([options, &routes, on_failure = std::move(on_failure)] { on_failure(serve(options, routes, nullptr)); })
      .detach();
}

}  // namespace quolva::web
