/*
 * Plays the exchange in memory, filling market orders against the latest best bid and ask. Depth
 * events enter through observe(), called directly or by the handler that open_depth_stream()
 * wraps, and set a symbol's prices and the account's clock. new_market_order() then checks, prices
 * and settles an order, and appends it to the order list from which query_order() and my_trades()
 * build their answers. Balances, prices and orders share one mutex; the symbol info, fee rate and
 * market data pointer are fixed at construction and read without it.
 */
#include "exchange/simulated_account.h"

#include <algorithm>
#include <cctype>

#include "base/clock.h"
#include "exchange/decimal_units.h"

namespace quolva::exchange {

namespace {

// Gives a refusal the same shape as a rejected REST call, so a caller can handle both alike: code
// -2013 becomes "<APIError> code=-2013, msg=Order does not exist." with HTTP status 400.
Error api_error(int code, const std::string& msg) {
  Error error;
  error.code = code;
  error.http_status = 400;
  error.text = "<APIError> code=" + std::to_string(code) + ", msg=" + msg;
  return error;
}

// Relies on the levels being sorted best first, as only the front one is read. An empty side and
// an unreadable price both give 0, the value a market holds before its first event.
int64_t best_units(const std::vector<DepthLevel>& levels) {
  if (levels.empty()) return 0;
  return parse_units(levels.front().price).value_or(0);
}

}  // namespace

SimulatedAccount::SimulatedAccount(ExchangeInfo info, std::map<std::string, int64_t> balances, int64_t fee_rate,
                                   Client* market_data)
    : info_(std::move(info)), fee_rate_(fee_rate), market_data_(market_data) {
  MutexLock lock(mutex_);
  free_ = std::move(balances);
  // Keeps a starting BNB amount as given; only a missing one becomes 0.
  free_.try_emplace("BNB", 0);
  // Reads info_, not the parameter, which has been moved from by now.
  for (const SymbolInfo& symbol : info_.symbols)
    markets_.try_emplace(symbol.symbol, Market{lot_rules(symbol), symbol.base_asset, symbol.quote_asset, 0, 0});
}

void SimulatedAccount::observe(const DepthEvent& event, int64_t time_ms) {
  MutexLock lock(mutex_);
  // Set before the symbol lookup, so an event for an unknown symbol still advances the time
  // stamped on orders.
  last_event_ms_ = time_ms;
  auto it = markets_.find(event.symbol);
  if (it == markets_.end()) return;
  // Both sides are replaced on each event: a side that arrives empty goes back to 0 rather than
  // keeping its old price.
  it->second.best_bid = best_units(event.bids);
  it->second.best_ask = best_units(event.asks);
  // A traded pair's assets are listed from the first event on, as an exchange
  // account lists every asset.
  free_.try_emplace(it->second.base, 0);
  free_.try_emplace(it->second.quote, 0);
}

std::vector<SimulatedOrder> SimulatedAccount::orders() const {
  MutexLock lock(mutex_);
  return orders_;
}

std::map<std::string, int64_t> SimulatedAccount::balances() const {
  MutexLock lock(mutex_);
  return free_;
}

Result<AccountInfo> SimulatedAccount::account() {
  MutexLock lock(mutex_);
  AccountInfo info;
  for (const auto& [asset, amount] : free_) info.balances.push_back({asset, format_units(amount), format_units(0)});
  return info;
}

Result<ExchangeInfo> SimulatedAccount::exchange_info() { return info_; }

Result<OrderReply> SimulatedAccount::new_market_order(const std::string& symbol, Side side,
                                                      const std::string& quantity,
                                                      const std::string& client_order_id) {
  MutexLock lock(mutex_);
  auto it = markets_.find(symbol);
  if (it == markets_.end()) return api_error(-1121, "Invalid symbol.");
  const auto units = parse_units(quantity);
  if (!units) return api_error(-1100, "Illegal characters found in parameter 'quantity'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  Market& market = it->second;
  // A working copy: the balances are written back only after the fill is accepted, so a refused
  // order moves no money. Looking up an asset not yet listed adds it with 0.
  Funds funds{free_[market.base], free_[market.quote]};
  // A buy pays the ask and a sell gets the bid.
  auto decided = decide_market_fill(market.rules, side, side == Side::kBuy ? market.best_ask : market.best_bid,
                                    *units, 0, funds, fee_rate_);
  if (!decided.ok()) return api_error(decided.error().code, decided.error().text);
  const Fill& fill = decided.value();
  settle(fill, funds);
  free_[market.base] = funds.base;
  free_[market.quote] = funds.quote;
  const int64_t order_id = next_order_id_++;
  // Stored before the reply is built, because the reply's trade is made from this entry.
  orders_.push_back({symbol, order_id, last_event_ms_, fill, client_order_id});

  OrderReply reply;
  reply.order_id = order_id;
  reply.status = "FILLED";
  reply.transact_time_ms = last_event_ms_;
  reply.fills.push_back(trade_of(orders_.back()));
  reply.raw = "{\"symbol\":\"" + symbol + "\",\"orderId\":" + std::to_string(order_id) +
              ",\"clientOrderId\":\"" + client_order_id + "\",\"transactTime\":" + std::to_string(last_event_ms_) + ",\"price\":\"" + format_units(fill.price) +
              "\",\"origQty\":\"" + format_units(fill.quantity) + "\",\"executedQty\":\"" +
              format_units(fill.quantity) + "\",\"cummulativeQuoteQty\":\"" + format_units(fill.quote) +
              "\",\"status\":\"FILLED\",\"type\":\"MARKET\",\"side\":\"" + std::string(order_side_word(side)) +
              "\"}";
  return reply;
}

Result<Order> SimulatedAccount::query_order(const std::string& symbol, const std::string& client_order_id) {
  MutexLock lock(mutex_);
  // Scans from the oldest order, so if a client order id was used twice for a symbol, the earlier
  // order is returned.
  for (const SimulatedOrder& order : orders_) {
    if (order.symbol != symbol || order.client_order_id != client_order_id) continue;
    Order found;
    found.symbol = symbol;
    found.order_id = order.order_id;
    found.client_order_id = client_order_id;
    // A market order has no limit price; what it cost shows in cummulative_quote_qty.
    found.price = "0.00000000";
    found.orig_qty = format_units(order.fill.quantity);
    found.executed_qty = found.orig_qty;
    found.cummulative_quote_qty = format_units(order.fill.quote);
    found.status = "FILLED";
    found.type = "MARKET";
    found.side = order_side_word(order.fill.side);
    found.time = order.time_ms;
    found.update_time = order.time_ms;
    return found;
  }
  return api_error(-2013, "Order does not exist.");
}

// The fee is charged in the asset received: base for a buy, quote for a sell. At a rate of 0.1 %,
// buying 0.5 BTC with USDT costs a fee of 0.0005 BTC.
TradeFill SimulatedAccount::trade_of(const SimulatedOrder& order) const {
  const auto market = markets_.find(order.symbol);
  const bool buy = order.fill.side == Side::kBuy;
  std::string fee_asset;
  if (market != markets_.end()) fee_asset = buy ? market->second.base : market->second.quote;
  // One trade per order: its id is the order's.
  return TradeFill{format_units(order.fill.price), format_units(order.fill.quantity), format_units(order.fill.fee),
                   fee_asset, order.order_id, order.time_ms};
}

// Symbol and id must both match; otherwise the list is empty, not an error as in query_order().
Result<std::vector<TradeFill>> SimulatedAccount::my_trades(const std::string& symbol, int64_t order_id) {
  MutexLock lock(mutex_);
  std::vector<TradeFill> trades;
  for (const SimulatedOrder& order : orders_)
    if (order.symbol == symbol && order.order_id == order_id) trades.push_back(trade_of(order));
  return trades;
}

Result<std::vector<Order>> SimulatedAccount::open_orders(const std::string&) {
  return std::vector<Order>{};
}

Status SimulatedAccount::cancel_order(const std::string&, int64_t) { return api_error(-2011, "Unknown order sent."); }

Status SimulatedAccount::sync_server_time() {
  // Without market data there is no server clock to follow, so this simply succeeds; order times
  // come from the events.
  return market_data_ ? market_data_->sync_server_time() : ok_status();
}

Result<std::shared_ptr<DepthStream>> SimulatedAccount::open_depth_stream(const Subscriptions& subscriptions,
                                                                        EventHandler on_event,
                                                                        ErrorHandler on_error) {
  if (!market_data_) return Error{"a replay has no live stream"};
  // The handler captures this, so the account must outlive the stream.
  return market_data_->open_depth_stream(
      subscriptions,
      [this, on_event = std::move(on_event)](const DepthEvent& event) {
        // Runs before the caller's handler, so an order placed there fills at this event's prices.
        // observe() has released the mutex by then, which leaves the handler free to call the
        // account.
        observe(event, wall_clock_ms());
        on_event(event);
      },
      std::move(on_error));
}

// For "BTC=0.5,USDT=1000" the first comma is at 7, so the second entry starts at 8 and runs to the
// end. Empty text gives an empty map and a trailing comma is accepted, but an empty entry between
// two commas fails.
Result<std::map<std::string, int64_t>> parse_balance_list(const std::string& text) {
  std::map<std::string, int64_t> balances;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t equals = entry.find('=');
    std::optional<int64_t> amount;
    // An entry without "=" or with nothing before it leaves the amount unset and fails below, just
    // as an unreadable number does.
    if (equals != std::string::npos && equals > 0) amount = parse_units(entry.substr(equals + 1));
    if (!amount) return Error{"bad balance \"" + entry + "\": expected ASSET=AMOUNT, as BTC=0.5"};
    std::string asset = entry.substr(0, equals);
    // Taken as unsigned char because toupper() is undefined for negative values.
    std::transform(asset.begin(), asset.end(), asset.begin(), [](unsigned char c) { return std::toupper(c); });
    // The last entry for an asset wins, after upper-casing: "btc=1,BTC=2" gives BTC 2.
    balances[asset] = *amount;
    start = end + 1;
  }
  return balances;
}

}  // namespace quolva::exchange
