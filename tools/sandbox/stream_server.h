// The depth streams: a websocket server (plain, or over TLS) that takes raw (/ws/<name>/...) and
// combined (/stream?streams=<name>/...) connections and live subscription
// messages, refuses paths and stream names it does not serve, sends each
// connection the depth events it subscribed to, pings every client, and obeys
// the control API's stream faults.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "market.h"
#include "tls_server.h"

namespace sandbox {

class StreamSession;

class StreamServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) at once; throws on a bind error
  // (start-up only). Runs on `ioc`, which must be run by exactly one thread.
  // `symbols` (upper case) are the symbols whose depth streams it serves. With
  // `tls` (which must outlive the server) every connection starts with a TLS
  // handshake.
  StreamServer(boost::asio::io_context& ioc, uint16_t port, int ping_ms,
               std::set<std::string> symbols, TlsServer* tls = nullptr);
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

  // For the sessions (server thread only, except symbols(): constant).
  void add(const std::shared_ptr<StreamSession>& session);
  void remove(const std::shared_ptr<StreamSession>& session);
  bool silent() const { return silent_; }
  const std::set<std::string>& symbols() const { return symbols_; }

 private:
  void do_accept();
  void schedule_ping();
  std::set<std::shared_ptr<StreamSession>> snapshot();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer ping_timer_;
  const int ping_ms_;
  const std::set<std::string> symbols_;
  TlsServer* const tls_;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};

  // Changed on the server thread, read by describe().
  quolva::Mutex sessions_mutex_;
  std::set<std::shared_ptr<StreamSession>> sessions_ GUARDED_BY(sessions_mutex_);
};

}  // namespace sandbox
