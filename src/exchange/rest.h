// The exchange's REST API over HTTP(S): signed requests, reply parsing, error texts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/client.h"
#include "exchange/rest_figures.h"

namespace quolva::exchange {

// Lower-case hex HMAC-SHA256 of `payload` with `secret`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

// Request parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The account key's half that signs requests: an HMAC secret (hex signature) or a
// PEM private key, Ed25519 or RSA (PKCS#1 v1.5 over SHA-256), whose signature is
// base64. Immutable once made; sign() may be called from any thread.
class RequestSigner {
 public:
  static std::shared_ptr<const RequestSigner> hmac(std::string secret);
  // Reads an Ed25519 or RSA private key from the PEM file at `path`. The error names
  // the file and the reason.
  static Result<std::shared_ptr<const RequestSigner>> from_private_key_file(const std::string& path);
  virtual ~RequestSigner() = default;
  // The signature of `payload` as it goes into the query, before percent-encoding.
  virtual std::string sign(std::string_view payload) const = 0;
};

// The query string of a signed request: `params`, then recvWindow and timestamp,
// each value percent-encoded, then "signature" (percent-encoded too) over
// everything before it.
std::string signed_query(const QueryParams& params, const RequestSigner& signer,
                         int64_t timestamp_ms, int recv_window_ms);
// The same with an HMAC `secret`.
std::string signed_query(const QueryParams& params, std::string_view secret,
                         int64_t timestamp_ms, int recv_window_ms);

// The error of a reply with HTTP `status` and `body`: an exchange error body
// {"code":..,"msg":..} gives "<APIError> code=%d, msg=%s" with code set (the msg as
// outside_text() quotes it);
// otherwise "HTTP <status>: <first 200 bytes of the body>" (just "HTTP <status>"
// for an empty body; control characters shown as spaces). http_status and
// retry_after_s are always set from the arguments.
Error error_from_reply(int status, std::string_view body, int retry_after_s);

// The REST half of the client. Thread-safe; keeps a pool of up to four warm
// connections and the latest TLS session (an HttpClient).
//
// Every call returns the value or an Error: a transport failure carries the
// HttpClient's text such as "cannot connect to HOST:PORT: Connection refused"
// (http_status 0, code 0); a body past 64 MiB "reply from <path> larger than N
// bytes" (code kReplyTooLargeCode); a non-2xx reply the text of error_from_reply; a
// 2xx reply of the wrong shape "bad reply from <path>: ...". No call hangs:
// connecting (DNS, TCP, TLS) is bounded by connect_timeout_ms, a reply that
// delivers no byte for stall_timeout_ms (at least 1 ms) fails, and so does a call
// that lasts total_timeout_ms in all (0: no such limit). The destructor must not run
// while a call is in flight.
class RestApi {
 public:
  explicit RestApi(const ClientConfig& config);
  ~RestApi();
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  Result<AccountInfo> account();
  Result<ExchangeInfo> exchange_info();
  Result<OrderReply> new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                      const std::string& client_order_id);
  Result<Order> query_order(const std::string& symbol, const std::string& client_order_id);
  Result<std::vector<TradeFill>> my_trades(const std::string& symbol, int64_t order_id);
  Result<std::vector<Order>> open_orders(const std::string& symbol);
  Status cancel_order(const std::string& symbol, int64_t order_id);
  // Sets time_offset_ms() to serverTime minus the local clock at the middle of the
  // request; on failure the offset stays as it was.
  Status sync_server_time();
  Result<ApiRestrictions> api_restrictions();
  int64_t time_offset_ms() const;
  // What the calls measured so far. Any thread.
  const RestFigures& figures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quolva::exchange
