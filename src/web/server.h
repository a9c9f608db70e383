// The web service: one HTTP or HTTPS server with one route table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "base/result.h"

namespace quolva::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
// Handles one request. Runs on the connection's own thread, in parallel with other
// requests; it may block (on the exchange, on a stop request).
using Handler = std::function<void(const Request&, Response&)>;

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
  bool https = false;
  std::string cert_file;  // PEM certificate chain (HTTPS)
  std::string key_file;   // PEM private key (HTTPS)
};

// Starts the web service task: listens on all interfaces on `options.port` and
// serves `routes` (which must outlive the process's work) until the process ends.
// Returns at once. If the server cannot start or fails, `on_failure` runs on the
// task with the error.
void start_web_service(const ServerOptions& options, const Routes& routes,
                       std::function<void(const Error&)> on_failure);

// The same listener run on the calling thread: returns only when the server cannot
// start or fails, with the error; `on_listening` gets the bound port once it accepts.
Error serve(const ServerOptions& options, const Routes& routes, const std::function<void(int port)>& on_listening);

}  // namespace quolva::web
