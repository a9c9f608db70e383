#include "web/server.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/mutex.h"

namespace quolva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Connection threads; on the small box each costs a stack.
constexpr int kMaxConnections = 64;
constexpr auto kHeaderTime = std::chrono::seconds(10);  // from a request's first byte to its whole header
constexpr auto kIdleTime = std::chrono::seconds(60);    // a keep-alive connection waiting for a request
constexpr auto kBodyTime = std::chrono::seconds(30);    // for the body once the header is in
constexpr std::uint32_t kHeaderLimit_bytes = 16 * 1024;
constexpr std::uint64_t kBodyLimit_bytes = 1024 * 1024;

// The open connections and their deadlines. A watcher thread shuts down the socket of
// a connection past its deadline, which ends the blocking read on its thread.
class Connections {
 public:
  struct Entry {
    int fd = -1;
    Clock::time_point deadline = Clock::time_point::max();
    bool waiting = true;  // between requests or reading one; false while a handler runs
    Clock::time_point waiting_since = Clock::now();
  };
  using Handle = std::list<Entry>::iterator;

  Connections() {
    std::thread([this] { watch(); }).detach();
  }

  // Registers a new connection; when all slots are taken, the connection waiting the
  // longest is shut down to make room, or the call waits for a handler to finish.
  Handle add(int fd) {
    std::unique_lock lock(mutex_);
    while (entries_.size() >= kMaxConnections) {
      Handle oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->waiting && it->fd >= 0 && (oldest == entries_.end() || it->waiting_since < oldest->waiting_since)) {
          oldest = it;
        }
      }
      if (oldest != entries_.end()) {
        ::shutdown(oldest->fd, SHUT_RDWR);
        oldest->fd = -1;  // shut down once; the thread removes its entry when it ends
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    entries_.push_back(Entry{fd});
    return std::prev(entries_.end());
  }

  void remove(Handle h) {
    std::lock_guard lock(mutex_);
    entries_.erase(h);
    changed_.notify_all();
  }

  void waiting(Handle h, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!h->waiting) h->waiting_since = Clock::now();
    h->waiting = true;
    h->deadline = deadline;
  }

  void busy(Handle h) {
    std::lock_guard lock(mutex_);
    h->waiting = false;
    h->deadline = Clock::time_point::max();
  }

 private:
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (Entry& e : entries_) {
        if (e.fd >= 0 && now >= e.deadline) {
          ::shutdown(e.fd, SHUT_RDWR);
          e.fd = -1;
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> entries_;
};

std::string path_of(const Request& req) {
  std::string target(req.target());
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

void set_common_headers(Response& res) {
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
}

template <class Stream>
void write_refusal(Stream& stream, http::status status) {
  Response res{status, 11};
  set_common_headers(res);
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(stream, res, ec);
}

template <class Stream>
void serve_requests(Stream& stream, const Routes& routes, Connections& connections, Connections::Handle handle,
                    const std::string& peer) {
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit_bytes);
    parser.body_limit(kBodyLimit_bytes);
    beast::error_code ec;
    // A new connection has the header time to send its request; a kept-alive one
    // may stay idle for longer, then has the header time from its first byte.
    bool started = first || buffer.size() > 0;
    connections.waiting(handle, Clock::now() + (started ? kHeaderTime : kIdleTime));
    while (!parser.is_header_done()) {
      http::read_some(stream, buffer, parser, ec);
      if (ec) break;
      if (!started) {
        started = true;
        connections.waiting(handle, Clock::now() + kHeaderTime);
      }
    }
    if (!ec) {
      connections.waiting(handle, Clock::now() + kBodyTime);
      http::read(stream, buffer, parser, ec);
    }
    if (ec == http::error::header_limit) return write_refusal(stream, http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) {
      write_refusal(stream, http::status::payload_too_large);
      // The body is still on its way: closing now would reset the connection and
      // lose the reply before the client reads it. Read and drop what comes, within
      // the body time, until the client closes.
      connections.waiting(handle, Clock::now() + kBodyTime);
      if constexpr (std::is_same_v<Stream, tcp::socket>) stream.shutdown(tcp::socket::shutdown_send, ec);
      char sink[16384];
      for (std::size_t dropped = 0; dropped <= 4 * kBodyLimit_bytes;) {
        dropped += stream.read_some(asio::buffer(sink), ec);
        if (ec) break;
      }
      return;
    }
    if (ec) return;  // closed by the peer, timed out, or a request we cannot read
    first = false;
    connections.busy(handle);

    const Request& req = parser.get();
    Call call{req, peer, Response{http::status::ok, req.version()}, {}};
    call.response.keep_alive(req.keep_alive());
    const Handler* handler = routes.find(path_of(req));
    if (handler != nullptr) {
      (*handler)(call);
    } else {
      call.response.result(http::status::not_found);
    }
    set_common_headers(call.response);
    call.response.prepare_payload();
    http::write(stream, call.response, ec);
    if (call.after_reply) call.after_reply();
    if (ec || !call.response.keep_alive()) return;
  }
}

void serve_connection(tcp::socket socket, ssl::context* tls, const Routes& routes, Connections& connections,
                      Connections::Handle handle) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : remote.address().to_string();
  if (peer.starts_with("::ffff:")) peer.erase(0, 7);
  if (tls != nullptr) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    connections.waiting(handle, Clock::now() + kHeaderTime);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      serve_requests(stream, routes, connections, handle, peer);
      stream.shutdown(ec);
    }
  } else {
    serve_requests(socket, routes, connections, handle, peer);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
  connections.remove(handle);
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
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (auto err = load_tls(*ctx, options); !err.empty()) return Error{err};
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (auto err = open_acceptor(acceptor, options.port); !err.empty()) return Error{err};
  if (on_listening) on_listening(acceptor.local_endpoint().port());

  // Lives as long as the process: connection threads may outlive a failed loop.
  static Connections* connections = new Connections();
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      // Running out of descriptors is passing; anything else ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error{"accept: " + ec.message()};
    }
    ssl::context* tls = options.https ? ctx.get() : nullptr;
    const auto handle = connections->add(socket.native_handle());
    std::thread([socket = std::move(socket), tls, ctx, &routes, handle]() mutable {
      serve_connection(std::move(socket), tls, routes, *connections, handle);
    }).detach();
  }
}

void start_web_service(const ServerOptions& options, const Routes& routes, std::function<void(int port)> on_listening,
                       std::function<void(const Error&)> on_failure) {
  std::thread([options, &routes, on_listening = std::move(on_listening), on_failure = std::move(on_failure)] {
    on_failure(serve(options, routes, on_listening));
  }).detach();
}

}  // namespace quolva::web
