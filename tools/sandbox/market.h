// The exchange's state: one order book per symbol moved by a seeded random walk
// (or replayed, or set by the control API), the account's balances, and orders.
// Thread-safe: every public function takes the one market mutex for its whole run.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "scenario.h"
#include "symbol_status.h"

namespace sandbox {

struct Level {
  int64_t price = 0;  // units of 1e-8
  int64_t qty = 0;
};

struct Book {
  std::vector<Level> bids;  // best (highest) first
  std::vector<Level> asks;  // best (lowest) first
};

// One depth event for the stream: the whole top of a symbol's book.
struct DepthUpdate {
  std::string symbol;  // upper case, "BTCUSDT"
  int64_t update_id = 0;
  Book book;
};

// An exchange error as the REST reply carries it.
struct ApiError {
  int http_status = 400;
  int code = 0;
  std::string msg;
};

// One fill of an order: what myTrades lists and a FULL reply's "fills" shows.
struct Trade {
  int64_t trade_id = 0;
  int64_t price = 0;
  int64_t qty = 0;
  int64_t quote_qty = 0;  // price * qty
  int64_t time_ms = 0;
  int64_t commission = 0;        // the fee charged, in commission_asset
  std::string commission_asset;  // the asset received, or BNB
};

struct Order {
  std::string symbol;
  int64_t order_id = 0;
  std::string client_order_id;
  bool buy = true;
  int64_t orig_qty = 0;
  int64_t orig_quote_qty = 0;  // origQuoteOrderQty: the quoteOrderQty sent, else 0
  int64_t executed_qty = 0;
  int64_t quote_qty = 0;       // cummulativeQuoteQty: the sum of the fills' quote_qty
  std::vector<Trade> fills;    // oldest first
  std::string status;          // NEW, PARTIALLY_FILLED, FILLED, CANCELED, EXPIRED
  std::string expiry_reason;   // "expiryReason" of an order the exchange expired; empty: none
  int64_t time_ms = 0;         // placed
  int64_t update_ms = 0;       // last change
  int64_t due_ms = 0;          // an open order fills at this time; 0: only when told

  bool open() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
};

struct OrderRequest {
  std::string symbol;
  bool buy = true;
  int64_t quantity = 0;         // base amount; 0 when quote_qty is given
  int64_t quote_qty = 0;        // quoteOrderQty: spend (buy) or receive (sell) this much
  std::string client_order_id;  // empty: the market makes one
};

// What the control API makes of the next orders in place of the scenario's rule.
struct OrderFate {
  bool expire = false;         // true: the rest expires at once; false: it stays open
  int64_t fill_fraction = 0;   // share of origQty filled at once, units (1e8 = all)
  std::string expiry_reason;   // the expired order's "expiryReason"; empty: none
};

// The name the exchange gives an expiry by its price range rule.
inline constexpr const char* kPriceRangeExpiry = "EXECUTION_RULE_PRICE_RANGE_EXCEEDED";
// Every "expiryReason" the exchange names (but NONE, which is no reason).
inline constexpr std::string_view kExpiryReasons[] = {
    "REJECTED", "EXCHANGE_CANCELED", "OCO_TRIGGER", "OTO_PHASE_ONE_EXPIRED", "UNFILLED_IOC_QUANTITY_EXPIRED",
    "UNFILLED_FOK_ORDER_EXPIRED", "INSUFFICIENT_LIQUIDITY", kPriceRangeExpiry};

// A listed symbol as exchange information shows it.
struct ListedSymbol {
  const SymbolSetup* setup;
  const SymbolStatus* status;
};

// An account trade as myTrades lists it.
struct AccountTrade {
  std::string symbol;
  int64_t order_id = 0;
  bool buy = true;
  Trade trade;
};

template <typename T>
using Outcome = std::variant<T, ApiError>;

class Market {
 public:
  Market(const Scenario& scenario, uint64_t seed);

  // Constant after construction, so callable without the lock.
  const Scenario& scenario() const { return scenario_; }
  // A listed symbol's setup (constant, so usable after the call); nullptr for a
  // symbol the scenario does not have or that has been delisted.
  const SymbolSetup* find_symbol(const std::string& symbol);
  // The listed symbols in the scenario's order, with their statuses.
  std::vector<ListedSymbol> listed_symbols();
  // Sets a listed symbol's status; false for an unknown or delisted symbol.
  bool set_status(const std::string& symbol, const SymbolStatus& status);
  // Delists a symbol: it leaves exchange information, its books stop (its streams
  // carry nothing more), requests naming it meet -1121 and its open orders expire.
  // False for an unknown or already delisted symbol.
  bool delist(const std::string& symbol, int64_t now_ms);

  std::map<std::string, int64_t> balances();
  void set_balances(const std::map<std::string, int64_t>& free);

  // Turns a quoteOrderQty into a quantity at the best price, applies LOT_SIZE
  // and NOTIONAL, refuses a symbol that is not TRADING (-2010, after the filters, as
  // the matching engine does), checks the balance, then fills at the best level at
  // once, or follows the next queued fate, or keeps the order open for the
  // scenario's order_open_ms. -2010 "Duplicate order sent." for the client id of an
  // open order; -1121 for a delisted symbol.
  Outcome<Order> place_market_order(const OrderRequest& request, int64_t now_ms);
  // Cancels an open order picked by `order_id` (when > 0) or `client_order_id`;
  // -2011 for an unknown, filled or finished one.
  Outcome<Order> cancel_order(const std::string& symbol, int64_t order_id,
                              const std::string& client_order_id, int64_t now_ms);
  // An order of `symbol` by `order_id` (when > 0) or `client_order_id`; -2013
  // "Order does not exist." when there is none.
  Outcome<Order> find_order(const std::string& symbol, int64_t order_id,
                            const std::string& client_order_id);
  // Open orders of one symbol, or of all when `symbol` is empty; oldest first.
  std::vector<Order> open_orders(const std::string& symbol);
  // The account's trades in `symbol` (of one order when `order_id` > 0), oldest
  // first, at most `limit`.
  std::vector<AccountTrade> trades(const std::string& symbol, int64_t order_id, size_t limit);
  // Fills the open orders whose time has come (balances move now).
  void fill_due_orders(int64_t now_ms);

  // The next `count` orders follow `fate` instead of the scenario (queued after
  // any fates still waiting); count 0 clears the queue.
  void queue_fates(int count, OrderFate fate);
  // Fills a further `fill_fraction` of an open order's origQty (capped at what is
  // left) at the best level of the moment, then expires the rest when `expire`,
  // with `expiry_reason` (empty: none). -2011 for an order that is not open.
  Outcome<Order> advance_order(int64_t order_id, int64_t fill_fraction, bool expire,
                               const std::string& expiry_reason, int64_t now_ms);

  // The symbol's current book and the id of its last update; nothing for an
  // unknown or delisted symbol.
  std::optional<DepthUpdate> book(const std::string& symbol);

  // One tick of the market: the next replayed event, or one walk step for each
  // symbol whose walk is on. Returns the events to publish.
  std::vector<DepthUpdate> tick();
  // Makes `book` the symbol's book and stops its walk. Nothing for an unknown or
  // delisted symbol.
  std::optional<DepthUpdate> set_book(const std::string& symbol, Book book);
  // Starts or stops a symbol's walk; false for an unknown or delisted symbol.
  bool set_walk(const std::string& symbol, bool on);

  // The control API's record of order requests (method, params, reply), in order.
  void log_order_request(boost::json::value entry);
  boost::json::array order_log();

 private:
  struct SymbolState {
    const SymbolSetup* setup;
    double mid;       // current centre of the walk, in quote currency
    double anchor;    // the walk reverts toward this price (start, or last set book)
    bool walking;
    Book book;
    int64_t last_update_id = 0;  // of the last published book
    const SymbolStatus* status = &trading_status();
    bool listed = true;          // false once delisted, for good
  };

  // The state of a listed symbol; nullptr for an unknown or delisted one.
  SymbolState* listed(const std::string& symbol) REQUIRES(mutex_);

  Book book_around(const SymbolSetup& setup, double mid) REQUIRES(mutex_);
  void walk_step(SymbolState& state) REQUIRES(mutex_);
  bool fill(Order& order, int64_t qty, int64_t now_ms) REQUIRES(mutex_);
  // The fee of a trade worth `quote` (of `qty` base) in `setup` paid in BNB, or
  // nothing when the scenario does not pay in BNB, no BNB price is known or the
  // account holds too little BNB.
  std::optional<int64_t> bnb_fee(const SymbolSetup& setup, int64_t qty, int64_t quote) REQUIRES(mutex_);
  Order* lookup(const std::string& symbol, int64_t order_id, const std::string& client_order_id)
      REQUIRES(mutex_);

  const Scenario scenario_;

  quolva::Mutex mutex_;
  std::mt19937_64 rng_ GUARDED_BY(mutex_);
  std::map<std::string, SymbolState> symbols_ GUARDED_BY(mutex_);  // by upper-case symbol
  std::map<std::string, int64_t> free_ GUARDED_BY(mutex_);         // free balance per asset, units
  std::vector<Order> orders_ GUARDED_BY(mutex_);                   // every order placed, oldest first
  int64_t next_order_id_ GUARDED_BY(mutex_) = 3000000000;          // past 2^31: ids must be 64-bit
  int64_t next_trade_id_ GUARDED_BY(mutex_) = 1000000;
  int64_t next_update_id_ GUARDED_BY(mutex_) = 5000000000;
  size_t replay_position_ GUARDED_BY(mutex_) = 0;
  std::deque<OrderFate> fates_ GUARDED_BY(mutex_);                 // for the next orders, in order
  boost::json::array order_log_ GUARDED_BY(mutex_);
};

}  // namespace sandbox
