#include "exchange/depth_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/mutex.h"
#include "exchange/connection_setup.h"
#include "exchange/depth_message.h"
#include "exchange/extra_roots.h"

namespace quolva::exchange {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a closing connection waits for the server's close frame before it
// simply drops the socket; a stop must not hang on a server that went quiet.
constexpr std::chrono::milliseconds kCloseTimeout_ms{2000};
// Depth messages are small; anything bigger is not a depth message and would
// only cost memory on a small box.
constexpr std::size_t kMessageLimit_bytes = 1024 * 1024;

// Where to connect, taken apart from the stream URL once.
struct Endpoint {
  bool tls = false;
  std::string host;         // for DNS, SNI and the certificate's name check
  std::string port;
  std::string host_header;  // host[:port] as the URL writes it
  std::string target;       // path and query of the combined stream
};

Result<Endpoint> parse_endpoint(const std::string& url, const Subscriptions& subscriptions) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error{"stream_url \"" + url + "\": " + parsed.error().message()};
  const boost::urls::url_view& u = *parsed;
  Endpoint endpoint;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return Error{"stream_url \"" + url + "\": the scheme must be ws or wss"};
  }
  endpoint.host = u.host_address();
  if (endpoint.host.empty()) return Error{"stream_url \"" + url + "\": no host"};
  endpoint.port = u.has_port() ? std::string(u.port()) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = u.encoded_host_and_port();
  // A base path (behind a proxy, say) is kept; the combined stream goes below it.
  std::string base(u.encoded_path());
  while (!base.empty() && base.back() == '/') base.pop_back();
  endpoint.target = base + combined_stream_path(subscriptions);
  return endpoint;
}

Result<std::unique_ptr<ssl::context>> make_tls_context(const ClientConfig& config) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error{describe("TLS setup", ec)};
  if (auto failed = use_system_roots(context->native_handle())) return Error{"TLS setup: " + *failed};
  if (!config.ca_file.empty()) {
    auto roots = ExtraRoots::load(config.ca_file);
    if (!roots.ok()) return Error{"TLS setup: " + roots.error().text};
    roots.value()->add_to(context->native_handle());
  }
  return context;
}

// One stop request waiting for the watcher's answer; written and read under the
// connection's mutex_.
struct StopRequest {
  bool answered = false;
  bool taken = false;
};

// Everything of a connection except its socket: the handlers, the rendezvous
// with stop requests, and the end-of-connection bookkeeping. The connection
// thread runs io_; the handle's threads only post to it and wait on mutex_.
class Connection {
 public:
  Connection(const ClientConfig& config, Endpoint endpoint, EventHandler on_event,
             ErrorHandler on_error)
      : endpoint_(std::move(endpoint)),
        connect_timeout_(config.connect_timeout_ms),
        silence_timeout_(config.stream_silence_timeout_ms),
        on_event_(std::move(on_event)),
        on_error_(std::move(on_error)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs the opening on the caller's thread, before the connection thread exists.
  std::optional<Error> open() {
    std::optional<Error> result = Error{"depth stream: opening did not finish"};
    asio::co_spawn(io_, open_steps(),
                   [this, &result](std::exception_ptr e, std::optional<Error> error) {
                     if (e) {
                       result = Error{"depth stream: opening failed"};
                     } else {
                       result = std::move(error);
                     }
                     // Else the websocket's handshake timer would hold io_.run() until it fires.
                     if (result) close_socket();
                   });
    io_.run();
    io_.restart();
    return result;
  }

  // The connection thread's body: reads until the connection ends.
  void run() {
    asio::co_spawn(io_, read_loop(), [this](std::exception_ptr e) {
      if (e) on_handler_exception(e);
    });
    io_.run();
    {
      MutexLock lock(mutex_);
      finished_ = true;
    }
    done_cv_.notify_all();
  }

  // Any thread. From the connection thread itself (a handler) the request is
  // taken directly, since posting and waiting there would wait for ourselves.
  bool stop(bool on_connection_thread) {
    if (on_connection_thread) return take_stop();
    auto request = std::make_shared<StopRequest>();
    MutexLock lock(mutex_);
    if (finished_ || stop_taken_) return false;
    // The watcher: runs on the connection thread between two handler calls.
    asio::post(io_, [this, request] {
      const bool taken = take_stop();
      {
        MutexLock answer_lock(mutex_);
        request->answered = true;
        request->taken = taken;
      }
      done_cv_.notify_all();
    });
    done_cv_.wait(lock, [&]() REQUIRES(mutex_) { return request->answered || finished_; });
    return request->taken;
  }

  void wait_done() {
    MutexLock lock(mutex_);
    done_cv_.wait(lock, [this]() REQUIRES(mutex_) { return finished_; });
  }

  bool done() const {
    MutexLock lock(mutex_);
    return finished_;
  }

 protected:
  virtual asio::awaitable<std::optional<Error>> open_steps() = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  // Connection thread: close frame with a short timeout, then the socket.
  virtual void begin_close() = 0;
  // Connection thread: drops the socket at once.
  virtual void close_socket() = 0;

  // Connection thread. Hands one message to the handlers; false when reading
  // must end (the server's shutdown notice, or a handler asked to stop).
  bool handle_message(std::string_view text) {
    const Result<MessageKind> kind = decoder_.decode(text);
    if (!kind.ok()) {
      on_error_(Error{"depth stream: bad message: " + kind.error().text});
      return !stop_taken_here();
    }
    switch (kind.value()) {
      case MessageKind::kEvent:
        on_event_(decoder_.event());
        break;
      case MessageKind::kShutdown:
        report_failure("depth stream: server shutdown notice");
        begin_close();
        return false;
      case MessageKind::kIgnored:
        break;
    }
    return !stop_taken_here();
  }

  // Connection thread. The one on_error call for the end of the connection.
  void report_failure(std::string text) {
    if (failed_ || stop_taken_here()) return;
    failed_ = true;
    on_error_(Error{std::move(text)});
  }

  // Connection thread: true once the reading must end without another handler call.
  bool ended() const { return failed_ || stop_taken_here(); }

  // Constant after construction.
  const Endpoint endpoint_;
  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::milliseconds silence_timeout_;

  // Declared before everything that holds I/O objects, so it is destroyed last.
  asio::io_context io_;
  asio::steady_timer close_timer_{io_};  // connection thread only

 private:
  // Connection thread.
  bool take_stop() {
    if (ended()) return false;
    {
      MutexLock lock(mutex_);
      stop_taken_ = true;
    }
    begin_close();
    return true;
  }

  // A handler threw: the connection cannot be trusted to be in step any more,
  // so it ends as failed.
  void on_handler_exception(std::exception_ptr e) {
    std::string text = "depth stream: handler failed";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text += std::string(": ") + ex.what();
    } catch (...) {
    }
    try {
      report_failure(std::move(text));
    } catch (...) {
      failed_ = true;
    }
    close_socket();
  }

  const EventHandler on_event_;
  const ErrorHandler on_error_;

  // Connection thread only.
  DepthDecoder decoder_;  // its event is reused for every message
  bool failed_ = false;  // the end of the connection was reported

  // Connection thread: stop_taken_ without the lock. Only this thread writes it, so
  // here it cannot change under the reader.
  bool stop_taken_here() const NO_THREAD_SAFETY_ANALYSIS { return stop_taken_; }

  mutable Mutex mutex_;
  std::condition_variable_any done_cv_;
  bool finished_ GUARDED_BY(mutex_) = false;  // the connection thread left io_.run()
  bool stop_taken_ GUARDED_BY(mutex_) = false;  // written on the connection thread only
};

// The socket half, plain (kTls false) or TLS.
template <bool kTls>
class Session final : public Connection {
  using Ws = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                websocket::stream<beast::tcp_stream>>;

 public:
  Session(const ClientConfig& config, Endpoint endpoint, EventHandler on_event,
          ErrorHandler on_error, std::unique_ptr<ssl::context> tls_context)
      : Connection(config, std::move(endpoint), std::move(on_event), std::move(on_error)),
        tls_context_(std::move(tls_context)),
        ws_(make_ws(io_, tls_context_.get())) {}

 private:
  static Ws make_ws(asio::io_context& io, ssl::context* tls_context) {
    if constexpr (kTls) {
      return Ws(io, *tls_context);
    } else {
      return Ws(io);
    }
  }

  asio::awaitable<std::optional<Error>> open_steps() override {
    tcp::resolver resolver(io_);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(endpoint_.host, endpoint_.port, use_tuple);
    if (resolve_ec) co_return Error{describe("resolve " + endpoint_.host, resolve_ec)};

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(connect_timeout_);
    auto [connect_ec, peer] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (connect_ec) co_return Error{describe("connect", connect_ec)};
    if constexpr (kTls) {
      if (auto failed = co_await tls_handshake()) co_return failed;
    }
    co_return co_await websocket_handshake();
  }

  asio::awaitable<std::optional<Error>> tls_handshake() {
    auto& tls = ws_.next_layer();
    SSL* session = tls.native_handle();
    if (!expect_peer(session, endpoint_.host)) co_return Error{"TLS handshake: cannot set the server name"};
    beast::get_lowest_layer(ws_).expires_after(connect_timeout_);
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return Error{handshake_failure(session, "TLS handshake", tls_ec)};
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Error>> websocket_handshake() {
    // From here on the websocket's own timeouts rule: the handshake and close
    // limits, and the silence limit that makes a quiet connection fail.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = connect_timeout_;
    // Silence is watched by silence_watch() rather than by the websocket's idle
    // timer, which would re-arm a kernel timer for every message.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kMessageLimit_bytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(http::field::user_agent, "quolva"); }));

    websocket::response_type response;
    auto [handshake_ec] =
        co_await ws_.async_handshake(response, endpoint_.host_header, endpoint_.target, use_tuple);
    if (handshake_ec) {
      std::string text = describe("websocket handshake", handshake_ec);
      if (response.result_int() != 0) text += " (HTTP " + std::to_string(response.result_int()) + ")";
      co_return Error{std::move(text)};
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> read_loop() override {
    // Pings and pongs count as signs of life too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = Clock::now(); });
    heard_ = Clock::now();
    asio::co_spawn(io_, silence_watch(), asio::detached);
    for (;;) {
      buffer_.clear();
      auto [ec, size] = co_await ws_.async_read(buffer_, use_tuple);
      heard_ = Clock::now();
      if (ended()) co_return;
      if (ec) {
        report_failure(read_failure_text(ec));
        close_socket();
        co_return;
      }
      const auto data = buffer_.cdata();
      if (!handle_message(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        co_return;
      }
    }
  }

  // Ends the connection as failed once nothing has arrived for the silence limit.
  // Looks a few times per limit, so a silent connection ends within 1.25 limits.
  asio::awaitable<void> silence_watch() {
    const auto period = std::max<std::chrono::milliseconds>(silence_timeout_ / 4, std::chrono::milliseconds(1));
    for (;;) {
      silence_timer_.expires_after(period);
      auto [ec] = co_await silence_timer_.async_wait(use_tuple);
      if (ec || ended() || closing_) co_return;
      if (Clock::now() - heard_ >= silence_timeout_) {
        report_failure("depth stream: silent for " + std::to_string(silence_timeout_.count()) +
                       " ms, timed out");
        close_socket();
        co_return;
      }
    }
  }

  std::string read_failure_text(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      std::string text = "depth stream: closed by the server (code " +
                         std::to_string(static_cast<int>(ws_.reason().code));
      const auto& reason = ws_.reason().reason;
      if (!reason.empty()) text.append(", ").append(outside_text(std::string_view(reason.data(), reason.size())));
      return text + ")";
    }
    return describe("depth stream: read", ec);
  }

  void begin_close() override {
    if (closing_) return;
    closing_ = true;
    close_timer_.expires_after(kCloseTimeout_ms);
    close_timer_.async_wait([this](const error_code& ec) {
      if (!ec) close_socket();
    });
    ws_.async_close(websocket::close_code::normal, [this](const error_code&) {
      close_timer_.cancel();
      close_socket();
    });
  }

  void close_socket() override {
    // A failed websocket keeps its idle or handshake timer armed, which would hold
    // io_.run() (and so done()) until it fires; turning both limits off cancels it.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    silence_timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::unique_ptr<ssl::context> tls_context_;  // null for a plain connection; outlives ws_
  Ws ws_;
  using Clock = std::chrono::steady_clock;
  beast::flat_buffer buffer_;  // connection thread only; reused for every message
  bool closing_ = false;       // connection thread only
  Clock::time_point heard_;    // connection thread only: when the server was last heard
  asio::steady_timer silence_timer_{io_};
};

// The handle the caller holds. Its thread owns a reference of its own to the
// connection, so the connection outlives the handle until the thread is done.
class CombinedStream final : public DepthStream {
 public:
  explicit CombinedStream(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)),
        thread_([connection = connection_] { connection->run(); }) {}

  ~CombinedStream() override {
    if (on_connection_thread()) {
      // Destroyed from one of its own handlers: a thread cannot join itself.
      connection_->stop(true);
      thread_.detach();
    } else {
      connection_->stop(false);
      thread_.join();
    }
  }

  void wait_done() override { connection_->wait_done(); }
  bool done() const override { return connection_->done(); }
  bool stop() override { return connection_->stop(on_connection_thread()); }

 private:
  bool on_connection_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  const std::shared_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<DepthStream>> open_combined_stream(const ClientConfig& config,
                                                          const Subscriptions& subscriptions,
                                                          EventHandler on_event,
                                                          ErrorHandler on_error) {
  try {
    auto endpoint = parse_endpoint(config.stream_url, subscriptions);
    if (!endpoint.ok()) return endpoint.error();
    std::shared_ptr<Connection> connection;
    if (endpoint.value().tls) {
      auto tls_context = make_tls_context(config);
      if (!tls_context.ok()) return tls_context.error();
      connection = std::make_shared<Session<true>>(config, std::move(endpoint.value()),
                                                   std::move(on_event), std::move(on_error),
                                                   std::move(tls_context.value()));
    } else {
      connection = std::make_shared<Session<false>>(config, std::move(endpoint.value()),
                                                    std::move(on_event), std::move(on_error),
                                                    nullptr);
    }
    if (auto error = connection->open()) return *error;
    return std::shared_ptr<DepthStream>(std::make_shared<CombinedStream>(std::move(connection)));
  } catch (const std::exception& e) {
    return Error{std::string("depth stream: ") + e.what()};
  }
}

}  // namespace quolva::exchange
