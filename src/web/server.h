// The web service: one HTTP or HTTPS server with one route table.
//
// Each connection is served on a thread of its own, since a handler may block (on the
// exchange, on a stop request). The threads are bounded; a client that sends no
// whole request header within 10 s, or a keep-alive connection idle for 60 s, is
// dropped, and when every thread is taken the connection idle the longest gives way
// to a new one, so idle or slow clients cannot lock the operator out. A request
// header over 16 KiB gets 431 and a body over 1 MiB 413. Every reply carries
// X-Frame-Options: DENY and X-Content-Type-Options: nosniff.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/result.h"

namespace quolva::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One request being answered.
struct Call {
  const Request& request;
  std::string peer;   // the client's address, e.g. "127.0.0.1"
  Response response;  // 200 with an empty body until the handler says otherwise
  // Runs once the reply has been written (or could not be): for work that must
  // follow the reply, such as ending the process.
  std::function<void()> after_reply;
};

// Handles one call on the connection's own thread, in parallel with other calls; it
// may block.
using Handler = std::function<void(Call&)>;

// The route table: exact paths, with "/" catching every path that no other route
// names exactly.
class Routes {
 public:
  void add(std::string path, Handler handler);
  // The handler for `path` (without the query), or nullptr when none matches.
  const Handler* find(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

struct ServerOptions {
  int port = 0;
  bool https = false;      // TLS 1.2 and later only
  std::string cert_file;   // PEM certificate chain (HTTPS)
  std::string key_file;    // PEM private key (HTTPS)
};

// Starts the web service task: listens on all interfaces on `options.port` and
// serves `routes` (which must outlive the process's work) until the process ends.
// Returns at once. Once the socket listens, `on_listening` runs with the bound port;
// if the server cannot start or later fails, `on_failure` runs with the error. Each
// runs on the service task, and only one of them when the start fails.
void start_web_service(const ServerOptions& options, const Routes& routes, std::function<void(int port)> on_listening,
                       std::function<void(const Error&)> on_failure);

// The same listener run on the calling thread: returns only when the server cannot
// start or fails, with the error.
Error serve(const ServerOptions& options, const Routes& routes, const std::function<void(int port)>& on_listening);

}  // namespace quolva::web
