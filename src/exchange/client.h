// The exchange platform: every call the program makes to Binance's spot API goes
// through exchange::Client. Failures come back as an Error whose text is what the
// program shows and logs: for an error the exchange reported, "<APIError> code=%d,
// msg=%s" with Error::code set to the exchange's code; for a transport failure,
// the connection's own text ("cannot connect to HOST:PORT: ..."). The daemon uses
// the real implementation (make_client); the engine's tests use an in-process fake;
// integration tests run the real client against quolva-sandbox.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/side.h"

namespace quolva::exchange {

// One balance of the account; amounts are the exchange's decimal texts.
struct Balance {
  std::string asset;
  std::string free;
  std::string locked;
};

struct AccountInfo {
  std::vector<Balance> balances;
};

// The filter types the program reads: a symbol's lot rules and its least order value,
// in the current form or the older one. The exchange information keeps no other: the
// exchange lists thousands of symbols with a dozen filters each, megabytes the daemon
// would hold for its whole run for nothing.
inline constexpr std::string_view kLotSizeFilter = "LOT_SIZE";
inline constexpr std::string_view kNotionalFilter = "NOTIONAL";
inline constexpr std::string_view kMinNotionalFilter = "MIN_NOTIONAL";
inline bool is_filter_read(std::string_view filter_type) {
  return filter_type == kLotSizeFilter || filter_type == kNotionalFilter || filter_type == kMinNotionalFilter;
}

// One filter of a symbol: its "filterType" and every other member as text
// (strings as they stand, numbers and booleans in their JSON form).
struct SymbolFilter {
  std::string filter_type;
  std::vector<std::pair<std::string, std::string>> values;
  // The value of `key`, or the empty text when the filter has none.
  std::string get(std::string_view key) const;
};

// The decimal places the exchange states for a symbol's amounts: "baseAssetPrecision",
// "quoteAssetPrecision" (or the older "quotePrecision"), "baseCommissionPrecision",
// "quoteCommissionPrecision", and the places of the PRICE_FILTER's "tickSize" (0.01
// gives 2). Each is 0 to 8; where the information says nothing, 8, the most the
// exchange uses. The ledger writes its amounts with them.
struct AmountPlaces {
  int8_t base = 8;
  int8_t quote = 8;
  int8_t price = 8;
  int8_t base_fee = 8;
  int8_t quote_fee = 8;

  // The places of a fee paid in `asset`: the base's or the quote's commission
  // places, else 8.
  int fee_places(std::string_view asset, std::string_view base_asset, std::string_view quote_asset) const {
    return asset == base_asset ? base_fee : asset == quote_asset ? quote_fee : 8;
  }
  bool operator==(const AmountPlaces&) const = default;
};

struct SymbolInfo {
  std::string symbol;  // upper case, base then quote: BTCUSDT
  std::string status;
  std::string base_asset;
  std::string quote_asset;
  std::vector<SymbolFilter> filters;
  AmountPlaces places{};
};

// The exchange information: every symbol with the filters the program reads.
struct ExchangeInfo {
  std::vector<SymbolInfo> symbols;
  // "rateLimits"' REQUEST_WEIGHT per minute; 0 when the information states none.
  int64_t request_weight_per_minute = 0;
};

// What the API key itself may do (signed GET /sapi/v1/account/apiRestrictions).
struct ApiRestrictions {
  bool ip_restrict = false;             // usable only from listed addresses
  bool enable_withdrawals = false;
  bool enable_internal_transfer = false;
  bool enable_spot_trading = false;     // enableSpotAndMarginTrading
};

// The exchange's code for an order it does not know ("Order does not exist.").
constexpr int kUnknownOrder = -2013;
// Error::code of a request the client did not send, because a 429's or 418's
// Retry-After still runs (exchange/request_budget.h). Nothing reached the exchange.
constexpr int kRequestHeldCode = 9;

// One trade of an order: a FULL order reply's "fills" entry, or one entry of
// GET /api/v3/myTrades. Amounts are the exchange's decimal texts.
struct TradeFill {
  std::string price;
  std::string qty;
  std::string commission;        // the fee charged for this trade
  std::string commission_asset;  // the asset it was paid in (base, quote or BNB)
  int64_t trade_id = 0;
  int64_t time_ms = 0;  // myTrades' "time"; 0 in an order reply (its "transactTime" holds it)
};

// The reply to a new order: its id, what filled at once (a FULL reply), and the
// reply body as received. A reply of another type leaves the fills empty.
struct OrderReply {
  int64_t order_id = 0;
  std::string raw;
  std::string status;  // FILLED, EXPIRED, NEW, …; empty when the reply has none
  std::string expiry_reason;  // "expiryReason" of an order the exchange expired; else empty
  int64_t transact_time_ms = 0;
  std::vector<TradeFill> fills;
};

// One order as the exchange shows it: open (the open-orders list), or in any status
// (the order query). Its fields are the exchange's (exchange/order_fields.h); a field
// missing from the reply is empty, 0 or false.
struct Order {
  std::string symbol;
  int64_t order_id = 0;
  int64_t order_list_id = 0;
  std::string client_order_id;
  std::string price;
  std::string orig_qty;
  std::string executed_qty;
  std::string cummulative_quote_qty;
  std::string status;
  std::string time_in_force;
  std::string type;
  std::string side;
  std::string stop_price;
  std::string iceberg_qty;
  int64_t time = 0;
  int64_t update_time = 0;
  bool is_working = false;
  bool is_isolated = false;
  std::string orig_quote_order_qty;
  // "expiryReason" of an order the exchange expired (the order query only, so it is
  // no field of the open-orders list): EXECUTION_RULE_PRICE_RANGE_EXCEEDED, …
  std::string expiry_reason;
};

// One price level: price and quantity as the exchange's decimal texts.
struct DepthLevel {
  std::string price;
  std::string qty;
};

// One message of the combined partial-depth stream.
struct DepthEvent {
  std::string symbol;  // the stream name up to '@', upper case
  int64_t last_update_id = 0;
  std::vector<DepthLevel> bids;  // best first, as sent
  std::vector<DepthLevel> asks;  // best first, as sent
};

// Symbol (upper case) to depth level text ("5"): one stream per entry.
using Subscriptions = std::map<std::string, std::string>;
// Called on the stream's reading task, one message at a time, in arrival order.
using EventHandler = std::function<void(const DepthEvent&)>;
// Called on the reading task for a message that is not JSON (the stream goes on)
// and once when the connection fails (the stream ends); never after a stop().
using ErrorHandler = std::function<void(const Error&)>;

// An open combined depth stream connection.
class RestFigures;

class DepthStream {
 public:
  virtual ~DepthStream() = default;
  // Blocks until the reading task has finished. After it returns no handler of
  // this connection runs again. Any thread.
  virtual void wait_done() = 0;
  // True once the reading task has finished. Any thread.
  virtual bool done() const = 0;
  // A stop request: a rendezvous with the connection's watcher. Returns true when
  // the watcher took it (the connection then closes without calling the error
  // handler), false at once when the connection had already ended. Any thread.
  virtual bool stop() = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Signed GET /api/v3/account.
  virtual Result<AccountInfo> account() = 0;
  // GET /api/v3/exchangeInfo, all symbols.
  virtual Result<ExchangeInfo> exchange_info() = 0;
  // Signed POST /api/v3/order with newOrderRespType=FULL: a MARKET order of `quantity` (plain decimal text),
  // named by `client_order_id` (newClientOrderId, ^[a-zA-Z0-9-_]{1,36}$) so that its
  // fate can be asked for even when the reply never arrived.
  virtual Result<OrderReply> new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                              const std::string& client_order_id) = 0;
  // Signed GET /api/v3/order by origClientOrderId: the order in whatever status it
  // is. An order the exchange does not know fails with Error::code -2013.
  virtual Result<Order> query_order(const std::string& symbol, const std::string& client_order_id) = 0;
  // Signed GET /api/v3/myTrades of one order (symbol and orderId): its trades with
  // their fees, oldest first. A client without the exchange behind it fails.
  virtual Result<std::vector<TradeFill>> my_trades(const std::string& symbol, int64_t order_id) {
    (void)symbol;
    (void)order_id;
    return Error{"no trade list here"};
  }
  // Signed GET /api/v3/openOrders; an empty symbol lists every symbol.
  virtual Result<std::vector<Order>> open_orders(const std::string& symbol) = 0;
  // Signed DELETE /api/v3/order.
  virtual Status cancel_order(const std::string& symbol, int64_t order_id) = 0;
  // GET /api/v3/time; on success later signed requests use the new clock offset.
  virtual Status sync_server_time() = 0;
  // Signed GET /sapi/v1/account/apiRestrictions. A client without the exchange
  // behind it has no key to describe and fails.
  virtual Result<ApiRestrictions> api_restrictions() { return Error{"no API key restrictions here"}; }
  // What this client's REST calls measured; nullptr for a client without the
  // exchange behind it. Any thread.
  virtual const RestFigures* rest_figures() const { return nullptr; }
  // Opens one combined depth stream for all subscriptions. On error there is no
  // connection and no handler is ever called.
  virtual Result<std::shared_ptr<DepthStream>> open_depth_stream(
      const Subscriptions& subscriptions, EventHandler on_event, ErrorHandler on_error) = 0;
};

struct ClientConfig {
  std::string api_key;
  std::string api_secret;            // HMAC secret; unused with api_private_key_file
  std::string api_private_key_file;  // PEM Ed25519 or RSA private key; empty: HMAC
  std::string api_url;     // https://… (verified TLS) or http://… (loopback)
  std::string stream_url;  // wss://… (verified TLS, SNI) or ws://… (loopback)
  std::string ca_file;     // extra PEM bundle to trust; empty: system roots only
  int connect_timeout_ms = 10000;
  int stall_timeout_ms = 30000;         // a REST call that receives nothing this long fails
  // A REST call that takes this long in all fails, however its bytes trickle in: time
  // for the full exchangeInfo on a slow line.
  int total_timeout_ms = 60000;
  int stream_silence_timeout_ms = 60000;  // a stream silent this long counts as failed
  int recv_window_ms = 5000;
};

// The real client. Thread-safe: one instance serves every task of the process.
std::unique_ptr<Client> make_client(const ClientConfig& config);

}  // namespace quolva::exchange
