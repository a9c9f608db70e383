/*
 * Accepts connections, takes each through an optional TLS handshake, the HTTP upgrade request and
 * the websocket accept, and then sends it frames until either side ends it. A session enters the
 * server's set only after the accept, so broadcasts reach open websockets only. Broadcasts are
 * posted to the io_context and walk a snapshot of the set, since a send may drop a session and so
 * change the set. The two mutexes serve readers on other threads; describe() takes the sessions'
 * mutex first and a session's subscriptions mutex second, so no code may take them the other way
 * round.
 */
#include "stream_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <iostream>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "replies.h"
#include "stream_requests.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A client that stops reading gets dropped rather than growing this without bound.
constexpr size_t kMaxQueuedFrames = 512;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

}  // namespace

// One websocket client as the server sees it. All calls on the server thread,
// except streams().
class StreamSession {
 public:
  virtual ~StreamSession() = default;

  enum class Kind { kText, kPing, kClose };
  virtual void send(Kind kind, std::string text = {}) = 0;
  // Sends `payload` (a JSON object's text) as stream `name`: wrapped for a
  // combined connection, as it is for a raw one.
  virtual void send_payload(const std::string& name, const std::string& payload) = 0;
  // Sends the update on every subscribed stream of its symbol.
  virtual void publish(const DepthUpdate& update) = 0;
  // Closes the socket without a close frame and leaves the server's set; a second call does
  // nothing.
  virtual void drop() = 0;
  virtual std::vector<std::string> streams() = 0;  // any thread
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A session over `NextLayer`, PlainStream or TlsStream. Frames leave through a
// queue so that at most one write (text, ping or close) is in flight, as Beast
// requires.
template <class NextLayer>
class WebSocketSession : public StreamSession,
                         public std::enable_shared_from_this<WebSocketSession<NextLayer>> {
 public:
  WebSocketSession(tcp::socket socket, StreamServer& server)
    requires std::is_same_v<NextLayer, PlainStream>
      : ws_(std::move(socket)), server_(server) {}

  WebSocketSession(tcp::socket socket, StreamServer& server, TlsServer& tls)
    requires std::is_same_v<NextLayer, TlsStream>
      : ws_(std::move(socket), tls.context()), server_(server), tls_(&tls) {}

  // Needs a session already owned by a shared_ptr, so it cannot be part of the constructor. Each
  // pending operation holds such a pointer, which is what keeps the session alive before add()
  // stores it.
  void run() {
    // Set once and not renewed, so the TLS handshake and the reading of the HTTP request share the
    // same ten seconds.
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    if constexpr (std::is_same_v<NextLayer, TlsStream>) {
      ws_.next_layer().async_handshake(
          net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
              self->tls_->record_failure();
              return self->drop();
            }
            self->tls_->record_handshake(self->ws_.next_layer().native_handle());
            self->do_read_request();
          });
    } else {
      do_read_request();
    }
  }

  std::vector<std::string> streams() override {
    quolva::MutexLock lock(subscriptions_mutex_);
    return subscriptions_.names;
  }

  void send(Kind kind, std::string text) override {
    if (closed_) return;
    // The frame being written still counts, as it leaves the queue only when done. With 512
    // queued, the next send drops the client instead of adding a frame.
    if (queue_.size() >= kMaxQueuedFrames) return drop();
    queue_.push_back({kind, std::move(text)});
    do_write();
  }

  void send_payload(const std::string& name, const std::string& payload) override {
    bool combined = false;
    {
      // The lock ends before send(), because send() may drop the session, and that takes the
      // server's sessions mutex.
      quolva::MutexLock lock(subscriptions_mutex_);
      combined = subscriptions_.combined;
    }
    if (!combined) return send(Kind::kText, payload);
    // The name is pasted in without JSON escaping, so it must not contain quotes or backslashes.
    // The result looks like {"stream":"btcusdt@depth5","data":{...}}.
    send(Kind::kText, R"({"stream":")" + name + R"(","data":)" + payload + "}");
  }

  // Works on the copy that streams() returns, so no lock is held while sending. A client with
  // btcusdt@depth5 and btcusdt@depth20 gets two frames for one BTCUSDT update, each cut to its own
  // level count. If a send drops the session midway, the later ones return at once.
  void publish(const DepthUpdate& update) override {
    for (const std::string& name : streams()) {
      std::optional<DepthStream> stream = served_stream(name, server_.symbols());
      if (!stream || stream->symbol != update.symbol) continue;
      boost::json::object payload{{"lastUpdateId", update.update_id},
                                  {"bids", levels_json(update.book.bids, stream->levels)},
                                  {"asks", levels_json(update.book.asks, stream->levels)}};
      send_payload(name, boost::json::serialize(payload));
    }
  }

  void drop() override {
    if (closed_) return;
    // Set before the socket closes: the pending operations then fail and their handlers call
    // drop() again, which must return early.
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Harmless for a session that was never added, since erasing an absent entry does nothing. The
    // set's reference may go here, so the caller must hold one of its own.
    server_.remove(this->shared_from_this());
  }

 private:
  struct Frame {
    Kind kind;
    std::string text;
  };

  // The request is read from the layer below the websocket, so that its target can be checked and
  // refused in plain HTTP before any upgrade.
  void do_read_request() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->on_request(ec);
                     });
  }

  void on_request(beast::error_code ec) {
    if (ec) return drop();
    TargetVerdict verdict = check_target(request_.target(), server_.symbols());
    if (verdict.refusal_status != 0) return refuse(verdict.refusal_status, verdict.refusal_body);
    if (!websocket::is_upgrade(request_))
      return refuse(400, R"({"code":-1000,"msg":"Expected a websocket upgrade."})");
    {
      quolva::MutexLock lock(subscriptions_mutex_);
      subscriptions_ = std::move(verdict.subscriptions);
    }
    // The websocket stream runs its own timers from here on; the TCP stream's deadline would
    // otherwise still cut the connection after ten seconds.
    beast::get_lowest_layer(ws_).expires_never();
    // No idle limit and no automatic pings: a quiet client stays connected, and pings come from
    // the server's own timer.
    websocket::stream_base::timeout timeouts{kHandshakeTimeout, websocket::stream_base::none(),
                                             false};
    ws_.set_option(timeouts);
    ws_.async_accept(request_, [self = this->shared_from_this()](beast::error_code ec) {
      self->on_accept(ec);
    });
  }

  // The exchange answers a target it does not serve with a plain HTTP error.
  void refuse(unsigned status, std::string body) {
    // Shared with the completion handler, because the response must live until the asynchronous
    // write has finished.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_.version());
    response->set(http::field::content_type, "application/json;charset=UTF-8");
    response->body() = std::move(body);
    response->keep_alive(false);
    // Comes after the body is set, since it derives Content-Length from it.
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](beast::error_code, size_t) {
                        self->drop();
                      });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return drop();
    server_.add(this->shared_from_this());
    do_read();
  }

  // Reading keeps the control frames (pongs, the client's close) flowing and
  // answers the client's subscription messages.
  void do_read() {
    ws_.async_read(read_buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      // Binary messages are read and ignored; only text gets an answer.
      if (self->ws_.got_text()) self->answer(beast::buffers_to_string(self->read_buffer_.data()));
      // async_read appends to the buffer, so without this the next message would be parsed with
      // the last one in front.
      self->read_buffer_.clear();
      self->do_read();
    });
  }

  void answer(const std::string& text) {
    std::string reply;
    {
      // Held while the request changes the subscriptions, so streams() on another thread sees them
      // before or after it, not halfway. Sending waits until the lock is gone.
      quolva::MutexLock lock(subscriptions_mutex_);
      reply = answer_request(text, subscriptions_, server_.symbols());
    }
    send(Kind::kText, std::move(reply));
  }

  // Starts the front frame unless a write is under way; its completion handler starts the next, so
  // the queue drains in order.
  void do_write() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      self->writing_ = false;
      if (ec) return self->drop();
      bool was_close = self->queue_.front().kind == Kind::kClose;
      // The frame is removed only now because the write's buffer points into its text. Appending
      // to a deque leaves references to its elements valid, so send() may queue more meanwhile.
      self->queue_.pop_front();
      // Frames queued behind a close are discarded with the session.
      if (was_close) return self->drop();
      self->do_write();
    };
    Frame& frame = queue_.front();
    switch (frame.kind) {
      case Kind::kText:
        ws_.text(true);
        ws_.async_write(net::buffer(frame.text), done);
        break;
      case Kind::kPing:
        ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Kind::kClose:
        ws_.async_close(websocket::close_code::going_away,
                        [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  websocket::stream<NextLayer> ws_;
  // Must outlive the session, whose drop() calls back into it.
  StreamServer& server_;
  TlsServer* tls_ = nullptr;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer read_buffer_;
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool closed_ = false;

  // Changed on the server thread, read by describe().
  quolva::Mutex subscriptions_mutex_;
  Subscriptions subscriptions_ GUARDED_BY(subscriptions_mutex_);
};

}  // namespace

StreamServer::StreamServer(net::io_context& ioc, uint16_t port, int ping_ms,
                           std::set<std::string> symbols, TlsServer* tls)
    : ioc_(ioc),
      acceptor_(ioc, tcp::endpoint(net::ip::address_v4::loopback(), port)),
      ping_timer_(ioc),
      ping_ms_(ping_ms),
      symbols_(std::move(symbols)),
      tls_(tls) {
  // With port 0 the system picks the port, so the real one is read back from the bound socket.
  port_ = acceptor_.local_endpoint().port();
}

StreamServer::~StreamServer() = default;

void StreamServer::start() {
  do_accept();
  schedule_ping();
}

void StreamServer::do_accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec && tls_)
      std::make_shared<WebSocketSession<TlsStream>>(std::move(socket), *this, *tls_)->run();
    else if (!ec)
      std::make_shared<WebSocketSession<PlainStream>>(std::move(socket), *this)->run();
    // A failed accept does not end the loop; only a cancelled one does.
    if (ec != net::error::operation_aborted) do_accept();
  });
}

void StreamServer::schedule_ping() {
  ping_timer_.expires_after(std::chrono::milliseconds(ping_ms_));
  ping_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // The timer keeps running while silent, so pings resume by themselves once the flag is
    // cleared.
    if (!silent_) {
      for (const auto& session : snapshot()) session->send(StreamSession::Kind::kPing);
    }
    schedule_ping();
  });
}

// A copy, so that a session can remove itself while the caller walks the list.
std::set<std::shared_ptr<StreamSession>> StreamServer::snapshot() {
  quolva::MutexLock lock(sessions_mutex_);
  return sessions_;
}

void StreamServer::add(const std::shared_ptr<StreamSession>& session) {
  quolva::MutexLock lock(sessions_mutex_);
  sessions_.insert(session);
}

void StreamServer::remove(const std::shared_ptr<StreamSession>& session) {
  quolva::MutexLock lock(sessions_mutex_);
  sessions_.erase(session);
}

// The update is copied into the handler, as the caller's object may be gone when it runs. The
// silent flag is read at that time, not at the call.
void StreamServer::publish(const DepthUpdate& update) {
  net::post(ioc_, [this, update] {
    if (silent_) return;
    for (const auto& session : snapshot()) session->publish(update);
  });
}

void StreamServer::drop_all() {
  net::post(ioc_, [this] {
    for (const auto& session : snapshot()) session->drop();
  });
}

void StreamServer::set_silent(bool silent) { silent_ = silent; }

void StreamServer::send_garbage() {
  net::post(ioc_, [this] {
    for (const auto& session : snapshot())
      session->send(StreamSession::Kind::kText, "sandbox garbage frame {not json");
  });
}

void StreamServer::send_shutdown_notice() {
  net::post(ioc_, [this] {
    std::string data = boost::json::serialize(
        boost::json::object{{"e", "serverShutdown"}, {"E", quolva::wall_clock_ms()}});
    for (const auto& session : snapshot()) {
      // Goes through send_payload so that combined connections get it wrapped; the close is queued
      // behind it and so cannot overtake it.
      session->send_payload("!serverShutdown", data);
      session->send(StreamSession::Kind::kClose);
    }
  });
}

boost::json::object StreamServer::describe() {
  quolva::MutexLock lock(sessions_mutex_);
  boost::json::array streams;
  // The set is ordered by pointer, so the position of a connection in the list says nothing about
  // when it connected.
  for (const auto& session : sessions_) {
    boost::json::array names;
    for (const std::string& name : session->streams()) names.push_back(boost::json::string(name));
    streams.push_back(std::move(names));
  }
  return boost::json::object{{"connections", sessions_.size()}, {"streams", std::move(streams)}};
}

}  // namespace sandbox
