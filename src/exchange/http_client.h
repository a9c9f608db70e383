// A small blocking HTTP/1.1 client over Beast and OpenSSL for the daemon's own
// outgoing calls: the exchange's REST API and the notification posts. It keeps a few
// warm keep-alive connections and the latest TLS session, so a warm call neither
// connects nor handshakes, and a new connection resumes the session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exchange/extra_roots.h"

namespace quolva::exchange {

// Error::code of a failed call, by kind; http_status stays 0 for all of them.
inline constexpr int kReplyTooLargeCode = 1;  // the body grew past the reply limit
inline constexpr int kTimedOutCode = 2;       // connecting, or waiting for the reply, took too long
inline constexpr int kCannotConnectCode = 3;  // no address for the host, or no TCP connection
inline constexpr int kTlsRefusedCode = 4;     // the TLS set-up or handshake failed (a certificate refused, ...)
inline constexpr int kTransferBrokenCode = 5;  // the connection broke, or the reply was no HTTP
inline constexpr int kAbandonedCode = 6;      // the caller's `abandon` said true
inline constexpr int kHeadTooLargeCode = 7;   // the reply's head, a chunk line or the trailer grew past its limit

// The kind of a failure as the metrics count it: "too_large" (a body or a head),
// "timeout", "connect", "tls" or "transfer" (also for an abandoned call and an
// unknown code).
const char* http_failure_kind(int code);

// The error of a reply whose body was refused past `limit_bytes`:
// "reply from <source> larger than <limit> bytes", code kReplyTooLargeCode.
Error reply_too_large(std::string_view source, std::size_t limit_bytes);

struct HttpLimits {
  int connect_timeout_ms = 10000;  // DNS, TCP and TLS together
  int stall_timeout_ms = 0;        // no byte of the reply for this long fails; 0: no such limit
  int total_timeout_ms = 0;        // the whole call, connecting included; 0: no limit
};

struct HttpClientSettings {
  HttpLimits limits;
  std::size_t reply_limit_bytes = std::size_t(1) << 20;
  // false: a body past the limit fails the call (kReplyTooLargeCode); true: the
  // first reply_limit_bytes are kept and the rest is read and dropped.
  bool cut_long_replies = false;
  // Asks for a gzip body (Accept-Encoding) and inflates one that comes so; the
  // reply limit counts the inflated bytes.
  bool accept_gzip = false;
  // Warm connections kept for later calls; 0 closes each after its call.
  std::size_t max_idle_connections = 0;
};

struct HttpRequest {
  std::string_view method = "GET";  // GET, POST, DELETE, ...
  std::string_view url;             // http:// or https://, path and query included
  std::vector<std::string> headers;  // "Name: value", sent after Host
  std::string_view body;            // a POST always says its Content-Length, 0 too
};

struct HttpReply {
  int status = 0;
  std::string body;
  int retry_after_s = -1;  // a Retry-After header of plain seconds; -1 when absent or another form
  // The final reply's headers, name and value as received (held within the head limit).
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header called `name` (any case); empty when there is none.
  std::string_view header(std::string_view name) const;
};

// Thread-safe: any number of threads may call perform() at once, each on its own
// connection. The destructor must not run while a call is in flight.
class HttpClient {
 public:
  // The peer's certificate and host name are verified against the system's roots
  // plus `roots` (may be null). A set-up that fails (no system roots) fails every
  // https call with its reason.
  HttpClient(const HttpClientSettings& settings, std::shared_ptr<const ExtraRoots> roots);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and returns the reply, whatever its status, or an Error whose
  // code says the kind of failure and whose text names the host and port but never
  // the path or the query: "cannot connect to HOST:PORT: Connection refused", "TLS
  // handshake with HOST:PORT: certificate refused: hostname mismatch", "timed out
  // after N ms waiting for a reply from HOST:PORT", ...
  //
  // The reply is the final one: interim replies (100 Continue, 103 Early Hints) are
  // read past. What the client holds of a peer's bytes has a maximum: the body
  // reply_limit_bytes (inflated), the heads of one call 64 KiB together, a chunk line
  // or the trailer 16 KiB; past a head limit the call fails with kHeadTooLargeCode
  // ("bad reply from HOST:PORT: its chunk line or trailer is longer than 16384 bytes").
  //
  // A warm connection is used when there is one. When it turns out closed before
  // any byte of the reply came back, the request goes once more on a new connection;
  // never after a byte of the reply has arrived. `abandon`, when given, is asked
  // several times a second while the call waits; true ends the call (kAbandonedCode).
  Result<HttpReply> perform(const HttpRequest& request, const std::function<bool()>& abandon = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quolva::exchange
