// The exchange's REST API over libcurl: signed requests, reply parsing, error texts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "exchange/client.h"

namespace exchange {

// Lower-case hex HMAC-SHA256 of `payload` with `secret`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view payload);

// The error of a reply with HTTP `status` and `body`: an exchange error body
// {"code":..,"msg":..} gives "<APIError> code=%d, msg=%s"; otherwise a text that
// names the status and the start of the body.
Error error_from_reply(int status, std::string_view body, int retry_after_s);

// The REST half of the client. Thread-safe; keeps one pool of warm connections
// (a libcurl share handle for connections, TLS sessions and DNS).
class RestApi {
 public:
  explicit RestApi(const ClientConfig& config);
  ~RestApi();
  RestApi(const RestApi&) = delete;
  RestApi& operator=(const RestApi&) = delete;

  Result<AccountInfo> account();
  Result<ExchangeInfo> exchange_info();
  Result<OrderReply> new_market_order(const std::string& symbol, Side side,
                                      const std::string& quantity);
  Result<std::vector<OpenOrder>> open_orders(const std::string& symbol);
  Status cancel_order(const std::string& symbol, int64_t order_id);
  Status sync_server_time();
  int64_t time_offset_ms() const { return time_offset_ms_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> time_offset_ms_{0};  // server time minus local time
};

}  // namespace exchange
