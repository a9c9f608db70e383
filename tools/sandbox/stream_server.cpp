#include "stream_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <deque>
#include <iostream>
#include <vector>

#include "decimal.h"

namespace sandbox {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A client that stops reading gets dropped rather than growing this without bound.
constexpr size_t kMaxQueuedFrames = 512;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

boost::json::array levels_json(const std::vector<Level>& levels) {
  boost::json::array out;
  for (const Level& level : levels)
    out.push_back(boost::json::array{format_units(level.price), format_units(level.qty)});
  return out;
}

}  // namespace

std::string depth_message(const DepthUpdate& update) {
  boost::json::object data;
  data["lastUpdateId"] = update.update_id;
  data["bids"] = levels_json(update.book.bids);
  data["asks"] = levels_json(update.book.asks);
  boost::json::object message;
  message["stream"] = lower(update.symbol) + "@depth5";
  message["data"] = std::move(data);
  return boost::json::serialize(message);
}

// One websocket client. Frames leave through a queue so that at most one write
// (text, ping or close) is in flight, as Beast requires.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(tcp::socket socket, StreamServer& server)
      : ws_(std::move(socket)), server_(server) {}

  void run() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->on_request(ec);
                     });
  }

  const std::vector<std::string>& streams() const { return streams_; }
  bool subscribed(const std::string& name) const {
    for (const std::string& s : streams_)
      if (s == name) return true;
    return false;
  }

  enum class Kind { kText, kPing, kClose };
  void send(Kind kind, std::string text = {}) {
    if (closed_) return;
    if (queue_.size() >= kMaxQueuedFrames) return drop();
    queue_.push_back({kind, std::move(text)});
    do_write();
  }

  void drop() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    server_.remove(shared_from_this());
  }

 private:
  struct Frame {
    Kind kind;
    std::string text;
  };

  void on_request(beast::error_code ec) {
    if (ec || !websocket::is_upgrade(request_)) return drop();
    // Subscriptions come from the target: /stream?streams=btcusdt@depth5/ethusdt@depth5
    auto target = boost::urls::parse_origin_form(request_.target());
    if (target) {
      auto params = target->params();
      auto it = params.find("streams");
      if (it != params.end()) {
        std::string list = (*it).value;
        size_t start = 0;
        while (start <= list.size()) {
          size_t end = list.find('/', start);
          if (end == std::string::npos) end = list.size();
          if (end > start) streams_.push_back(lower(list.substr(start, end - start)));
          start = end + 1;
        }
      }
    }
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{std::chrono::seconds(10),
                                             websocket::stream_base::none(), false};
    ws_.set_option(timeouts);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      self->on_accept(ec);
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return drop();
    server_.add(shared_from_this());
    do_read();
  }

  // Reading keeps the control frames (pongs, the client's close) flowing.
  void do_read() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      self->read_buffer_.clear();
      self->do_read();
    });
  }

  void do_write() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
      self->writing_ = false;
      if (ec) return self->drop();
      bool was_close = self->queue_.front().kind == Kind::kClose;
      self->queue_.pop_front();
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

  websocket::stream<beast::tcp_stream> ws_;
  StreamServer& server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer read_buffer_;
  std::vector<std::string> streams_;  // constant once the handshake is done
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

StreamServer::StreamServer(net::io_context& ioc, uint16_t port, int ping_ms)
    : ioc_(ioc),
      acceptor_(ioc, tcp::endpoint(net::ip::address_v4::loopback(), port)),
      ping_timer_(ioc),
      ping_ms_(ping_ms) {
  port_ = acceptor_.local_endpoint().port();
}

StreamServer::~StreamServer() = default;

void StreamServer::start() {
  do_accept();
  schedule_ping();
}

void StreamServer::do_accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<StreamSession>(std::move(socket), *this)->run();
    if (ec != net::error::operation_aborted) do_accept();
  });
}

void StreamServer::schedule_ping() {
  ping_timer_.expires_after(std::chrono::milliseconds(ping_ms_));
  ping_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (!silent_) {
      for (const auto& session : snapshot()) session->send(StreamSession::Kind::kPing);
    }
    schedule_ping();
  });
}

// A copy, so that a session can remove itself while the caller walks the list.
std::set<std::shared_ptr<StreamSession>> StreamServer::snapshot() {
  std::lock_guard lock(sessions_mutex_);
  return sessions_;
}

void StreamServer::add(const std::shared_ptr<StreamSession>& session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert(session);
}

void StreamServer::remove(const std::shared_ptr<StreamSession>& session) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.erase(session);
}

void StreamServer::publish(const DepthUpdate& update) {
  net::post(ioc_, [this, name = lower(update.symbol) + "@depth5", text = depth_message(update)] {
    if (silent_) return;
    for (const auto& session : snapshot())
      if (session->subscribed(name)) session->send(StreamSession::Kind::kText, text);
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
    boost::json::object data{{"e", "serverShutdown"}, {"E", now_ms()}};
    std::string text = boost::json::serialize(
        boost::json::object{{"stream", "!serverShutdown"}, {"data", std::move(data)}});
    for (const auto& session : snapshot()) {
      session->send(StreamSession::Kind::kText, text);
      session->send(StreamSession::Kind::kClose);
    }
  });
}

boost::json::object StreamServer::describe() {
  std::lock_guard lock(sessions_mutex_);
  boost::json::array streams;
  for (const auto& session : sessions_) {
    boost::json::array names;
    for (const std::string& name : session->streams()) names.push_back(boost::json::string(name));
    streams.push_back(std::move(names));
  }
  return boost::json::object{{"connections", sessions_.size()}, {"streams", std::move(streams)}};
}

}  // namespace sandbox
