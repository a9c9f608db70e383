#include "web/server.h"

#include <array>
#include <atomic>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/mutex.h"
#include "web/client_source.h"
#include "web/connection_table.h"

namespace quolva::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kHeaderTime = std::chrono::seconds(10);   // from a request's first byte to its whole header
constexpr auto kRequestTime = std::chrono::seconds(30);  // from a request's first byte to its last
constexpr auto kStallTime = std::chrono::seconds(10);    // the longest a body may pause between bytes
constexpr auto kIdleTime = std::chrono::seconds(60);     // a keep-alive connection waiting for a request
constexpr auto kWriteTime = std::chrono::seconds(30);    // a reply to a client that reads slowly or not at all
constexpr std::uint32_t kHeaderLimit_bytes = 16 * 1024;
constexpr std::uint64_t kBodyLimit_bytes = 1024 * 1024;
// The bytes read and not yet parsed: the header, then a chunk line or the trailer of
// a chunked body (the body itself moves on into the request as it comes). The parser
// bounds only the header; this bounds the rest, which a client could otherwise make
// endless.
constexpr std::size_t kUnparsedLimit_bytes = kHeaderLimit_bytes;
// What a refused client may still send before the connection closes, read and dropped
// (for at most kDrainTime) so that it sees the refusal instead of a reset.
constexpr std::size_t kDrainLimit_bytes = 4 * kBodyLimit_bytes;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr const char* kMisdirected =
    "This console does not answer to that host name. Use the box's address, or add the name to \"web_hosts\" in "
    "config/config.cfg.\n";

// The way back to the I/O thread for replies left for later: open while the server
// runs, closed (no server) once it stops, so a reply finished after that goes nowhere.
struct LaterChannel {
  Mutex mutex;
  Server::Impl* server GUARDED_BY(mutex) = nullptr;
};

std::string path_of(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, const Routes& r) : options(std::move(o)), routes(r) {}

  const ServerOptions options;
  const Routes& routes;
  // Declared before the I/O context: connections still pending when it is destroyed
  // take themselves off the table.
  ConnectionTable connections;  // I/O thread
  bool stopping = false;        // I/O thread
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
  std::function<void(const Error&)> on_failure;
  asio::thread_pool workers{Server::kWorkers};
  std::thread io_thread;
  bool started = false;  // caller's thread
  bool stopped = false;  // caller's thread
  // Replies written, by HTTP status (100..599); any thread reads.
  std::array<std::atomic<int64_t>, 600> replies{};

  void count_reply(unsigned status) {
    if (status < replies.size()) replies[status].fetch_add(1, std::memory_order_relaxed);
  }

  // Connections whose reply was left for later, by its number, each as the way to
  // write that reply; each stays here until the reply is finished or the server
  // stops. I/O thread.
  using WriteLater = std::function<void(std::function<void(Response&)>)>;
  std::map<uint64_t, WriteLater> waiting_later;
  std::atomic<uint64_t> last_later{0};  // the number of the last reply left for later
  const std::shared_ptr<LaterChannel> later_channel = std::make_shared<LaterChannel>();

  // A reply left for later is finished; I/O thread.
  void finish_later(uint64_t number, std::function<void(Response&)> fill) {
    auto waiting = waiting_later.find(number);
    if (waiting == waiting_later.end()) return;  // its connection was closed at the stop
    const WriteLater write = std::move(waiting->second);
    waiting_later.erase(waiting);
    write(std::move(fill));
  }

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
};

struct LaterReply::State {
  State(std::shared_ptr<LaterChannel> c, uint64_t n) : channel(std::move(c)), number(n) {}
  ~State() {
    if (!finished.exchange(true)) {
      deliver([](Response& res) {
        res.result(http::status::internal_server_error);
        res.body().clear();
      });
    }
  }
  void deliver(std::function<void(Response&)> fill) {
    MutexLock lock(channel->mutex);
    Server::Impl* server = channel->server;
    if (server == nullptr) return;
    asio::post(server->ioc, [server, n = number, fill = std::move(fill)]() mutable {
      server->finish_later(n, std::move(fill));
    });
  }

  const std::shared_ptr<LaterChannel> channel;
  const uint64_t number;
  std::atomic<bool> finished{false};
};

void LaterReply::finish(std::function<void(Response&)> fill) const {
  if (!state_->finished.exchange(true)) state_->deliver(std::move(fill));
}

namespace {

void set_common_headers(Response& res, bool https) {
  res.set(http::field::x_frame_options, "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  if (res.find("Content-Security-Policy") == res.end()) {
    res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  }
  if (https) res.set(http::field::strict_transport_security, "max-age=31536000");
}

// One connection, after Beast's asynchronous server: each step is a do_x that starts
// an operation under its deadline and an on_x that takes its result. Every operation
// and handler runs on the I/O thread; a request that may wait is handled on a worker,
// which posts the reply back.
template <class Stream>
class Session : public ConnectionTable::Member, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Server::Impl& server, std::string peer, const std::string& source, Args&&... stream_args)
      : server_(server), stream_(std::forward<Args>(stream_args)...), peer_(std::move(peer)) {
    server_.connections.join(this, source, Clock::now());
  }
  ~Session() override { server_.connections.leave(this); }

  void run() {
    if constexpr (kTls) {
      lowest().expires_after(kHandshakeTime);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
    } else {
      do_read();
    }
  }

  void close() override {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  void set_phase(ConnectionTable::Phase phase) { server_.connections.set_phase(this, phase, Clock::now()); }

  void on_handshake(beast::error_code ec) {
    if (ec) return close();
    do_read();
  }

  void do_read() {
    call_.reset();
    left_for_later_ = false;
    handler_returned_ = false;
    later_fill_ = nullptr;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit_bytes);
    parser_->body_limit(kBodyLimit_bytes);
    set_phase(ConnectionTable::Phase::kReading);
    // A new connection has the header time to send its request; a kept-alive one may
    // stay idle for longer, then has the header time from its first byte.
    if (first_request_ || buffer_.size() > 0) return do_read_header();
    lowest().expires_after(kIdleTime);
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->do_end();
                              self->buffer_.commit(n);
                              self->do_read_header();
                            });
  }

  void do_read_header() {
    const auto now = Clock::now();
    request_deadline_ = now + kRequestTime;
    lowest().expires_at(now + kHeaderTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->on_read(ec);
                              self->do_read_body();
                            });
  }

  // The body, piece by piece: each piece within the stall time and all of them
  // within the request's deadline.
  void do_read_body() {
    if (parser_->is_done()) return on_read({});
    lowest().expires_at(std::min(Clock::now() + kStallTime, request_deadline_));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->on_read(ec);
                            self->do_read_body();
                          });
  }

  void on_read(beast::error_code ec) {
    // A chunk line or trailer that fills the buffer is a header field too long.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (server_.stopping) return close();
    if (ec) return do_end();  // closed by the peer, timed out, or a request we cannot read
    first_request_ = false;
    set_phase(ConnectionTable::Phase::kHandling);
    call_.emplace(Call{parser_->get(), peer_, Response{http::status::ok, parser_->get().version()}, {},
                       [this] { return leave_for_later(); }});
    call_->response.keep_alive(call_->request.keep_alive());
    if (server_.options.hosts && !server_.options.hosts->allows(call_->request[http::field::host])) {
      call_->response.result(http::status::misdirected_request);
      call_->response.set(http::field::content_type, "text/plain; charset=utf-8");
      call_->response.body() = kMisdirected;
      return do_write();
    }
    const Routes::Route* route = server_.routes.find(path_of(call_->request));
    if (route == nullptr) {
      call_->response.result(http::status::not_found);
      return do_write();
    }
    if (!route->may_wait || !route->may_wait(call_->request)) {
      route->handler(*call_);
      return on_handled();
    }
    asio::post(server_.workers, [self = this->shared_from_this(), route]() mutable {
      route->handler(*self->call_);
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self)] { self->on_handled(); });
    });
  }

  // On the handler's thread: the reply waits among the server's until it is finished.
  // The registration is posted before the LaterReply is handed out, so it reaches the
  // I/O thread before the reply's completion can.
  LaterReply leave_for_later() {
    left_for_later_ = true;
    const uint64_t number = ++server_.last_later;
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), number] {
      if (self->server_.stopping) return;
      self->server_.waiting_later[number] = [self](std::function<void(Response&)> fill) {
        self->write_later(std::move(fill));
      };
    });
    return LaterReply(std::make_shared<LaterReply::State>(server_.later_channel, number));
  }

  // The handler has returned: the reply is written now, or once it is finished.
  void on_handled() {
    handler_returned_ = true;
    if (!left_for_later_) return do_write();
    if (later_fill_) write_later(std::move(later_fill_));
  }

  void write_later(std::function<void(Response&)> fill) {
    // A reply finished before its handler returned waits for the handler.
    if (!handler_returned_) {
      later_fill_ = std::move(fill);
      return;
    }
    fill(call_->response);
    do_write();
  }

  void refuse(http::status status) {
    first_request_ = false;
    drain_ = true;
    set_phase(ConnectionTable::Phase::kWriting);
    refusal_.emplace(status, 11);
    refusal_->keep_alive(false);
    set_common_headers(*refusal_, kTls);
    refusal_->prepare_payload();
    server_.count_reply(refusal_->result_int());
    lowest().expires_after(kWriteTime);
    http::async_write(stream_, *refusal_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->do_end();
    });
  }

  void do_write() {
    Response& res = call_->response;
    set_common_headers(res, kTls);
    res.prepare_payload();
    server_.count_reply(res.result_int());
    if (call_->request.method() == http::verb::head) {
      // The headers say what a GET would get; the body stays home.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    set_phase(ConnectionTable::Phase::kWriting);
    lowest().expires_after(kWriteTime);
    http::async_write(stream_, res, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_write(ec);
    });
  }

  void on_write(beast::error_code ec) {
    if (call_->after_reply) asio::post(server_.workers, std::move(call_->after_reply));
    if (ec) return close();
    if (!call_->response.keep_alive()) return do_end();
    do_read();
  }

  // Ends the connection politely: TLS says goodbye (a client that closed first still
  // gets its close_notify answered); plain TCP stops sending and, after a refused
  // body, reads and drops what the client still sends.
  void do_end() {
    set_phase(ConnectionTable::Phase::kReading);
    lowest().expires_after(kWriteTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (drain_) {
        lowest().expires_after(kDrainTime);
        return do_drain();
      }
      close();
    }
  }

  void do_drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit_bytes) return self->close();
                              self->do_drain();
                            });
  }

  Server::Impl& server_;
  Stream stream_;
  const std::string peer_;
  beast::flat_buffer buffer_{kUnparsedLimit_bytes};
  Clock::time_point request_deadline_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Call> call_;
  std::optional<Response> refusal_;
  bool first_request_ = true;
  bool left_for_later_ = false;   // the handler took the reply over (Call::answer_later)
  bool handler_returned_ = false;
  std::function<void(Response&)> later_fill_;  // a finished reply whose handler had not returned
  bool drain_ = false;
  std::size_t drained_ = 0;
};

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
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx.use_certificate_chain_file(options.cert_file, ec);
  if (ec) return "open " + options.cert_file + ": " + ec.message();
  ctx.use_private_key_file(options.key_file, ssl::context::pem, ec);
  if (ec) return "open " + options.key_file + ": " + ec.message();
  return {};
}

}  // namespace

void Server::Impl::do_accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    // Running out of descriptors is passing; anything else ends the server.
    if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](beast::error_code) {
        if (!stopping) do_accept();
      });
      return;
    }
    if (on_failure) on_failure(Error{"accept: " + ec.message()});
    return;
  }
  beast::error_code peer_ec;
  const auto remote = socket.remote_endpoint(peer_ec);
  std::string peer = peer_ec ? std::string() : remote.address().to_string();
  if (peer.starts_with("::ffff:")) peer.erase(0, 7);
  const std::string source = client_source(peer);
  if (!connections.make_room(source, Clock::now())) {
    beast::error_code ignored;
    socket.close(ignored);
  } else if (options.https) {
    std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(*this, std::move(peer), source, std::move(socket), tls)
        ->run();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(*this, std::move(peer), source, std::move(socket))->run();
  }
  do_accept();
}

void Routes::add(std::string path, Handler handler, WaitTest may_wait) {
  routes_.push_back(Route{std::move(path), std::move(handler), std::move(may_wait)});
}

const Routes::Route* Routes::find(const std::string& path) const {
  const Route* fallback = nullptr;
  for (const Route& r : routes_) {
    if (r.path == path) return &r;
    if (r.path == "/") fallback = &r;
  }
  return fallback;
}

Server::Server(ServerOptions options, const Routes& routes)
    : impl_(std::make_unique<Impl>(std::move(options), routes)) {}

Server::~Server() { stop(); }

Result<int> Server::start(std::function<void(const Error&)> on_failure) {
  Impl& s = *impl_;
  if (s.options.https) {
    if (auto err = load_tls(s.tls, s.options); !err.empty()) return Error{err};
  }
  if (auto err = open_acceptor(s.acceptor, s.options.port); !err.empty()) return Error{err};
  const int port = s.acceptor.local_endpoint().port();
  s.on_failure = std::move(on_failure);
  {
    MutexLock lock(s.later_channel->mutex);
    s.later_channel->server = &s;
  }
  s.do_accept();
  s.started = true;
  s.io_thread = std::thread([&s] { s.ioc.run(); });
  return port;
}

std::map<int, int64_t> Server::replies_by_status() const {
  std::map<int, int64_t> counts;
  for (std::size_t status = 0; status < impl_->replies.size(); ++status) {
    const int64_t count = impl_->replies[status].load(std::memory_order_relaxed);
    if (count > 0) counts[static_cast<int>(status)] = count;
  }
  return counts;
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopped) return;
  s.stopped = true;
  // Close everything on the I/O thread, then let the requests on the workers finish
  // (their replies find their connections closed), then end the I/O thread.
  std::promise<void> closed;
  asio::post(s.ioc, [&s, &closed] {
    s.stopping = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
    {
      MutexLock lock(s.later_channel->mutex);
      s.later_channel->server = nullptr;  // a reply finished from now on goes nowhere
    }
    s.connections.close_all();
    s.waiting_later.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  s.workers.join();
  s.ioc.stop();
  s.io_thread.join();
}

}  // namespace quolva::web
