// The web service: one HTTP or HTTPS server with one route table.
//
// One I/O thread serves every connection without blocking: each read, write and TLS
// handshake carries its own deadline (10 s for the handshake and for a request header
// from its first byte, 30 s for the whole request from its first byte with at most
// 10 s between two bytes of its body, 60 s idle between requests, 30 s to write a
// reply), so a client that stalls, or sends and never reads, is dropped. A request
// header over 16 KiB gets 431, and so does a chunk line or trailer over 16 KiB; a
// body over 1 MiB gets 413: what a connection holds of a request never grows past
// those. The connection table (connection_table.h) caps the connections of each
// client address and picks the ones that go when clients crowd it, so neither idle
// clients nor clients that never read can lock the operator out. A request whose
// Host names none of the console's host names gets 421. Requests that may wait (on
// the exchange, on a stop request, on a slow password hash or a disk sync) run on a
// small worker pool and post their reply back, so they never hold up another request.
//
// Every reply carries X-Frame-Options: DENY, X-Content-Type-Options: nosniff,
// Referrer-Policy: no-referrer, a Content-Security-Policy (a handler may set its
// own, else nothing may load) and, under HTTPS, Strict-Transport-Security. A reply
// to HEAD carries the headers only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/result.h"
#include "web/host_check.h"

namespace quolva::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class LaterReply;

// One request being answered.
struct Call {
  const Request& request;
  std::string peer;   // the client's address, e.g. "127.0.0.1"
  Response response;  // 200 with an empty body until the handler says otherwise
  // Runs on the worker pool once the reply has been written (or could not be): for
  // work that must follow the reply, such as ending the process.
  std::function<void()> after_reply;
  // For a handler whose answer comes from another thread, called at most once: the
  // reply is then written not when the handler returns but once the LaterReply given
  // is finished. Meanwhile the connection waits and holds no thread. Set by the server.
  std::function<LaterReply()> answer_later;
};

// A reply that its handler left for later (Call::answer_later). Copies share it.
class LaterReply {
 public:
  struct State;
  explicit LaterReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Completes the response with `fill`, run on the I/O thread against the response
  // as the handler left it (its status and headers), and writes it. Any thread, and
  // only the first call counts; after the server has stopped nothing happens. A reply
  // whose last copy goes unfinished is answered 500.
  void finish(std::function<void(Response&)> fill) const;

 private:
  std::shared_ptr<State> state_;
};

// Handles one call, on the I/O thread or, when its route says the request may wait,
// on a worker; in parallel with other calls either way.
using Handler = std::function<void(Call&)>;
// True when a request may wait and must be handled off the I/O thread.
using WaitTest = std::function<bool(const Request&)>;

// The route table: exact paths, with "/" catching every path that no other route
// names exactly.
class Routes {
 public:
  struct Route {
    std::string path;
    Handler handler;
    WaitTest may_wait;  // empty: never waits
  };
  void add(std::string path, Handler handler, WaitTest may_wait = {});
  // The route for `path` (without the query), or nullptr when none matches.
  const Route* find(const std::string& path) const;

 private:
  std::vector<Route> routes_;
};

struct ServerOptions {
  int port = 0;
  bool https = false;      // TLS 1.2 and later only
  std::string cert_file;   // PEM certificate chain (HTTPS)
  std::string key_file;    // PEM private key (HTTPS)
  std::optional<HostCheck> hosts;  // the host names answered besides IP literals; none: every Host
};

class Server {
 public:
  static constexpr int kWorkers = 2;

  // `routes` must outlive the server.
  Server(ServerOptions options, const Routes& routes);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate (HTTPS), listens on all interfaces on the port and starts
  // the I/O thread and the workers. Returns the bound port, or the error when the
  // server cannot start. Should the listener fail later, `on_failure` runs once with
  // the error on the I/O thread. Call once.
  Result<int> start(std::function<void(const Error&)> on_failure);

  // Stops accepting, closes every connection, waits for the requests being handled
  // and joins the I/O thread and the workers. Idempotent; not from a handler.
  void stop();

  // The replies written so far, by HTTP status. Any thread.
  std::map<int, int64_t> replies_by_status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quolva::web
