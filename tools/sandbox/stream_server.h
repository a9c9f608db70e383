// The combined depth stream: a websocket server at /stream?streams=a@depth5/b@depth5
// that sends each subscriber the depth events of its symbols, pings every client,
// and obeys the control API's stream faults.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "market.h"

namespace sandbox {

class StreamSession;

class StreamServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) at once; throws on a bind error
  // (start-up only). Runs on `ioc`, which must be run by exactly one thread.
  StreamServer(boost::asio::io_context& ioc, uint16_t port, int ping_ms);
  ~StreamServer();

  uint16_t port() const { return port_; }
  void start();

  // The functions below may be called from any thread; they post their work to
  // the server's thread and return at once.
  void publish(const DepthUpdate& update);
  void drop_all();               // close every connection without a close frame
  void set_silent(bool silent);  // stop or resume every frame, pings included
  void send_garbage();           // one non-JSON text frame on every connection
  void send_shutdown_notice();   // the server-shutdown message, then a close

  // {"connections":N,"streams":[["btcusdt@depth5",...],...]}; any thread.
  boost::json::object describe();

  // For the sessions (server thread only).
  void add(const std::shared_ptr<StreamSession>& session);
  void remove(const std::shared_ptr<StreamSession>& session);
  bool silent() const { return silent_; }

 private:
  void do_accept();
  void schedule_ping();
  std::set<std::shared_ptr<StreamSession>> snapshot();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer ping_timer_;
  const int ping_ms_;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};

  std::mutex sessions_mutex_;  // changed on the server thread, read by describe()
  std::set<std::shared_ptr<StreamSession>> sessions_;  // guarded by sessions_mutex_
};

// The text of one depth message: {"stream":"btcusdt@depth5","data":{...}}.
std::string depth_message(const DepthUpdate& update);

}  // namespace sandbox
